// Request side of the wire: URL splitting, the request target and the request head.
// Internal to src/net: not for use outside it.
// Free of Asio so that it stays cheap to compile and easy to test.
#pragma once

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/errors.h"
#include "net/message.h"
#include "net/prepared_head.h"

namespace kestrun::net::wire {

// Upper-cases the first letter and every letter after '-', lower-cases the others.
void normalizeHeaderName(std::string_view name, std::string& out);

// An absolute http(s) URL split into the parts a send needs. Views point into the URL text,
// or into the Url itself for a host that had to be decoded, so a Url is neither copied nor
// moved.
struct Url {
  Url() = default;
  Url(const Url&) = delete;
  Url& operator=(const Url&) = delete;

  bool tls = false;
  std::string_view host;        // for resolving, TLS name and check: brackets removed
  bool hostIsIp = false;        // IPv4 or IPv6 literal: no SNI
  std::string_view hostHeader;  // host and port exactly as written
  std::string_view port;        // as written, or "80" / "443"
  std::uint16_t portNumber = 0;
  std::string_view path;  // still percent-encoded
  std::string_view query;
  std::string_view fragment;
  bool hasQuery = false;
  bool hasFragment = false;
  std::string decodedHost;  // backs `host` when the URL's host is not plain text
};

boost::system::error_code parseUrl(std::string_view url, Url& out);

// "scheme://host[:port]" with the host lower-cased: one pool per key.
void appendPoolKey(const Url& url, std::string& out);

// Path decoded, slashes merged, dot segments resolved and encoded again; then ?query, #fragment.
void appendTarget(const Url& url, std::string& out);

// Where the parts of a head that vary between requests lie in it.
struct HeadMarks {
  std::size_t lengthAt = 0, lengthEnd = 0;  // Content-Length's digits (empty span: none)
  std::size_t cookieAt = 0, cookieEnd = 0;  // the Cookie line (empty span: none)
};

// Request line and headers up to and including the empty line; the body is sent after it.
// `closeRequested` tells whether the request asked the server to close the connection.
boost::system::error_code writeHead(const Request& request, const Url& url, std::string& out,
                                    bool& closeRequested, HeadMarks* marks = nullptr);

// The head of `request`, made with `prepared`: `text` when body and cookies leave it as it is,
// else written into `out`. Checks what writeHead checks, in the same order.
boost::system::error_code preparedHeadFor(const PreparedHead& prepared, const Request& request,
                                          std::string& out, std::string_view& text);

// Methods whose failed attempts are always sent again.
bool retriesOnAnyFailure(std::string_view method);

// Makes `into`, a new PreparedHead, the head of `request` sent to `url` (which must outlive
// it), leaving its `url` and `cookies` as they are.
void fillPreparedHead(const Request& request, std::string_view url, PreparedHead& into);

}  // namespace kestrun::net::wire

namespace kestrun::net {

// The head of a request made once, for requests that differ from it only in their body and
// cookies: the URL split, the pool key and the head's text are ready before the first send.
struct PreparedHead {
  PreparedHead() = default;
  PreparedHead(const PreparedHead&) = delete;
  PreparedHead& operator=(const PreparedHead&) = delete;

  std::string url;  // `parsed` points into it
  wire::Url parsed;
  boost::system::error_code urlError;   // reported by every send, before any connection
  boost::system::error_code headError;  // a bad method or header, reported once connected
  bool getOrHead = false;
  bool isHead = false;
  bool retriesOnAnyFailure = false;
  bool closeRequested = false;
  std::string poolKey;
  std::string text;  // the whole head for a body of bodySize bytes and the recorded cookies
  std::size_t bodySize = 0;
  wire::HeadMarks marks;
  std::vector<std::pair<std::string, std::string>> cookies;  // as recorded
};

}  // namespace kestrun::net
