// The request and response objects a send works on. Free of Asio.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/version.h"

namespace kestrun::net {

// The User-Agent sent when a request sets none.
inline constexpr std::string_view defaultUserAgent = kestrun::userAgent;

// A request to send. Reused from a pool: reset() empties it and keeps its capacity.
struct Request {
  std::string method;  // empty means GET
  std::string url;     // absolute http or https URL
  // Headers in the order their (normalised) name was first set; setHeader replaces.
  // Cookie headers do not land here but in `cookies`.
  std::vector<std::pair<std::string, std::string>> headers;
  // Cookies from every Cookie header set, all of them in the order set, same names included.
  std::vector<std::pair<std::string, std::string>> cookies;
  std::string body;
  // Strings of earlier requests' headers and cookies, kept so that building the next one
  // allocates nothing once the pooled request has seen headers of that size.
  std::vector<std::pair<std::string, std::string>> spareHeaders;

  void setHeader(std::string_view name, std::string_view value);
  void setBody(std::string text);
  void reset();
};

struct Response {
  int status = 0;  // 0 reads as 200 for the caller (see statusOrOk)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // as received: a compressed body stays compressed
  // Strings of earlier responses' headers, kept so that reading the next one allocates less.
  std::vector<std::pair<std::string, std::string>> spareHeaders;

  int statusOrOk() const { return status == 0 ? 200 : status; }
  // Empties the response; a body's room over keptBodyCapacity is given back.
  void reset();

  static constexpr std::size_t keptBodyCapacity = std::size_t{1} << 20;
};

}  // namespace kestrun::net
