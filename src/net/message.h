// The request and response objects a send works on. Free of Asio.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/memory_budget.h"
#include "base/version.h"

namespace kestrun::net {

struct PreparedHead;  // net/prepared_head.h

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
  // When set, the head is taken from it, and method, url and headers are not read: only the
  // body and, with cookiesSet, `cookies` (which then replace the prepared ones). It must
  // outlive the send.
  const PreparedHead* prepared = nullptr;
  bool cookiesSet = false;
  // False when nothing will read the response's headers: they are then not stored.
  bool keepResponseHeaders = true;
  // Sent over HTTP/2 where the origin speaks it: https when the server offers h2 in ALPN,
  // http only with ClientSettings::http2Cleartext. Needs the user's connections (Client::send).
  bool http2 = false;
  // When the caller read the clock just before the send, that time: the client takes it as
  // the send's start (its pool and read deadline) instead of reading the clock again.
  std::chrono::steady_clock::time_point begun{};

  void setHeader(std::string_view name, std::string_view value);
  void setBody(std::string text);
  void reset();
};

// The share of a memory budget one body holds: taken as the body grows, given back with it.
class BodyCharge {
 public:
  BodyCharge() = default;
  ~BodyCharge() { release(); }
  BodyCharge(BodyCharge&& other) noexcept
      : budget_(std::exchange(other.budget_, nullptr)), held_(std::exchange(other.held_, 0)) {}
  BodyCharge& operator=(BodyCharge&& other) noexcept {
    if (this != &other) {
      release();
      budget_ = std::exchange(other.budget_, nullptr);
      held_ = std::exchange(other.held_, 0);
    }
    return *this;
  }

  // Takes `n` more bytes of `budget`; false, taking nothing, when it has no room.
  bool grow(MemoryBudget& budget, std::size_t n) {
    if (&budget != budget_) release();
    budget_ = &budget;
    if (!budget.take(n)) return false;
    held_ += n;
    return true;
  }
  std::size_t held() const { return held_; }
  void release() {
    if (budget_ != nullptr) budget_->give(held_);
    held_ = 0;
  }

 private:
  MemoryBudget* budget_ = nullptr;
  std::size_t held_ = 0;
};

struct Response {
  int status = 0;  // 0 reads as 200 for the caller (see statusOrOk)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;    // as received: a compressed body stays compressed
  bool http2 = false;  // it came over HTTP/2
  // When the answer was whole, as the client read the clock for its pool; unset when the
  // send did not end on a connection kept open.
  std::chrono::steady_clock::time_point ended{};
  // Strings of earlier responses' headers, kept so that reading the next one allocates less.
  std::vector<std::pair<std::string, std::string>> spareHeaders;

  // The body's room beyond keptBodyCapacity, when the client reads under a budget.
  BodyCharge bodyCharge;

  int statusOrOk() const { return status == 0 ? 200 : status; }
  // Empties the response; a body's room over keptBodyCapacity is given back.
  void reset();

  static constexpr std::size_t keptBodyCapacity = std::size_t{1} << 20;
};

}  // namespace kestrun::net
