/*
 * Registers a handler that picks each reply's delay from the time since the route's first request.
 * That first moment sits in a State shared by the connection threads, while the query of a request
 * may override the pause for that request alone. The handler just computes the delay; the test
 * server does the waiting.
 */
#include "support/pause_route.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

namespace kestrun::testkit {
namespace {
using Clock = std::chrono::steady_clock;

std::optional<long> queryValue(const std::string& target, const std::string& name) {
  const auto q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  for (std::size_t at = q + 1; at < target.size();) {
    const auto end = std::min(target.find('&', at), target.size());
    // Tested at the start of a parameter and including the '=', so "at" does not match "data=5" or
    // "attempt=5".
    if (target.compare(at, name.size() + 1, name + "=") == 0)
      return std::strtol(target.c_str() + at + name.size() + 1, nullptr, 10);
    at = end + 1;
  }
  return std::nullopt;
}
}  // namespace

Pause pauseFromQuery(const std::string& target, Pause base) {
  if (auto v = queryValue(target, "ms")) base.answer = std::chrono::milliseconds(*v);
  if (auto v = queryValue(target, "at")) base.at = std::chrono::milliseconds(*v);
  if (auto v = queryValue(target, "for")) base.length = std::chrono::milliseconds(*v);
  return base;
}

void addPauseRoute(TestServer& server, std::string path, Pause pause) {
  struct State {
    std::mutex mu;
    std::optional<Clock::time_point> first;  // guarded by mu
  };
  auto state = std::make_shared<State>();
  server.handle(std::move(path), [state, pause](const RecordedRequest& r) {
    const Pause p = pauseFromQuery(r.target, pause);
    const auto now = Clock::now();
    Clock::time_point first;
    {
      std::lock_guard lock(state->mu);
      if (!state->first) state->first = now;
      first = *state->first;
    }
    // With at=4000, for=2000 and ms=20, a request at 4500 ms waits 1500 ms, and one at 5995 ms
    // waits 20, the larger of 20 and 5. Rounding up keeps a reply from leaving before the pause
    // ends.
    const auto from = first + p.at, until = from + p.length;
    Reply reply = makeReply(200, "paused once");
    reply.delay = p.answer;
    if (now >= from && now < until)
      reply.delay = std::max(p.answer, std::chrono::ceil<std::chrono::milliseconds>(until - now));
    return reply;
  });
}

}  // namespace kestrun::testkit
