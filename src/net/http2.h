// One HTTP/2 connection on libnghttp2: one user's requests to one origin as streams on it.
// Internal to src/net: not for use outside it.
// The library does the framing, HPACK and flow control; this side gives it the bytes of the
// transport, keeps the streams' deadlines and turns their ends into results.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/memory_budget.h"
#include "net/message.h"
#include "net/streams.h"

namespace kestrun::net {

// A client's HTTP/2 connections dialled and streams open now, over all its connections.
struct Http2Tally {
  std::atomic<std::uint64_t> connections{0};
  std::atomic<std::uint64_t> openStreams{0};
};

struct Http2Settings {
  std::chrono::seconds readTimeout{10};   // a stream silent this long ends as timed out
  std::chrono::seconds writeTimeout{10};  // a write (or a body held back) this long fails
  MemoryBudget* bodyBudget = nullptr;
  // If set, this connection and its streams are counted in it; shared, as a connection may
  // outlive its client.
  std::shared_ptr<Http2Tally> tally;
};

struct Http2Result {
  boost::system::error_code ec;
  // The server never processed the request (refused, above a GOAWAY's last stream, or the
  // connection closed before any answer): it may be sent again on a new connection.
  bool retry = false;
  // The connection speaks HTTP/1.1 (the server chose it in ALPN): send it that way.
  bool fallback = false;
};

class Http2Connection {
 public:
  // `tls`: the origin's scheme is https.
  Http2Connection(boost::asio::any_io_executor executor, bool tls, Http2Settings settings);
  ~Http2Connection();
  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;

  // The transport is dialled: `plain` or `tls` (the other null), kept alive by `owner`.
  // `closeTransport` runs once, when the connection ends. Streams waiting go out now.
  void attach(PlainStream* plain, TlsStream* tls, std::shared_ptr<void> owner,
              std::function<void()> closeTransport);
  // No HTTP/2 on this connection after all: waiting streams end with `ec`, or with
  // `fallback` set when the server offered HTTP/1.1 instead.
  void abandon(boost::system::error_code ec, bool fallback);

  // Sends one request as a stream and fills `response`. `head` is the request's HTTP/1.1
  // head (written and checked as for HTTP/1.1), turned into the stream's header list; it and
  // the request's body must outlive the call.
  boost::asio::awaitable<Http2Result> exchange(std::string_view head, const Request& request,
                                               Response& response, bool isHead);

  // Whether new streams may go on it: neither gone away, failed nor closed.
  bool usable() const;
  // Ends the connection; streams still open end as reset by the connection.
  void close();

  // Streams open or waiting now; for tests.
  std::size_t streams() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The HTTP/2 header list of an HTTP/1.1 request head: :method, :scheme, :authority (from
// Host) and :path first, then the other fields with lower-case names, connection-specific
// ones left out. Empty when the head cannot be read.
std::vector<std::pair<std::string, std::string>> http2Fields(std::string_view head, bool tls);

}  // namespace kestrun::net
