// The load's shared HTTP/1.1 client: one pool per scheme and host, byte counting under TLS.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/errors.h"

namespace kestrun::net {

// Bytes read and written on every connection of the load's client (TLS bytes included).
struct Throughput {
  std::atomic<std::uint64_t> Read{0};
  std::atomic<std::uint64_t> Write{0};
};
extern Throughput throughput;

// The User-Agent sent when a request sets none.
inline constexpr std::string_view defaultUserAgent = "kestrun/0.3.1";

// A request to send. Reused from a pool: reset() empties it and keeps its capacity.
struct Request {
  std::string method;  // empty means GET
  std::string url;     // absolute http or https URL
  // Headers in the order their (normalised) name was first set; setHeader replaces.
  // Cookie headers do not land here but in `cookies`.
  std::vector<std::pair<std::string, std::string>> headers;
  // Cookies from every Cookie header set, in first-set order; a name set again replaces.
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
  void reset();
};

struct ClientSettings {
  std::int64_t readTimeoutSeconds = 10;          // 0 or below: no deadline
  std::int64_t writeTimeoutSeconds = 10;         // 0 or below: no deadline
  std::int64_t maxConnsPerHost = 1;              // vusers
  std::chrono::milliseconds idleTimeout{10000};  // an idle connection is closed after this
  std::chrono::milliseconds poolTimeout{60000};  // a pool unused this long is dropped
};

class Client {
 public:
  Client(boost::asio::any_io_executor executor, ClientSettings settings);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `request` and fills `response`. Safe for many concurrent callers on a
  // multi-threaded io_context. An error means no usable response (transport failure).
  // The client must outlive every send in flight.
  boost::asio::awaitable<boost::system::error_code> send(const Request& request,
                                                         Response& response);

  // Closes the idle connections and ends the background sweep, so that the io_context
  // runs out of work once the sends in flight are done. Later sends still work.
  void stop();

  // Connections open now (idle or busy) to all hosts; for tests and diagnostics.
  std::size_t openConnections() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Borrow/return of request and response objects, so steps reuse their buffers.
struct Exchange {
  Request request;
  Response response;
};
class ExchangePool {
 public:
  ExchangePool();
  std::unique_ptr<Exchange> take();
  void give(std::unique_ptr<Exchange> e);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestrun::net
