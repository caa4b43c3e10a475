// XPath checks on a few threads of their own, away from the load's I/O threads: a check's CPU
// then never delays other users' reads, and a check that runs away is left behind instead of
// holding its user, or the run's end, past the read time-out.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "xpath/xpath.h"

namespace kestrun::load {

class CheckPool {
 public:
  // Threads are started as checks come, up to `maxThreads` (at least 1).
  explicit CheckPool(unsigned maxThreads);
  // Idle threads end; a check still running ends on its own, and its thread with it.
  ~CheckPool();
  CheckPool(const CheckPool&) = delete;
  CheckPool& operator=(const CheckPool&) = delete;

  // Checks `body` with `path` on a pool thread; the body is lent to the check and is back in
  // `body` when the result comes. Nothing when `limit` (zero or less: none) passes first: the
  // check is then left to finish alone with the body, and the caller's `body` is empty. When
  // no thread at all can be started, the check runs here.
  boost::asio::awaitable<std::optional<xpath::CheckResult>> check(std::string& body,
                                                                  const xpath::Path& path,
                                                                  std::chrono::nanoseconds limit);

  // Threads started so far (never more than maxThreads).
  unsigned threads() const;

  struct Job;
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// A check that never throws: running out of memory in the parser fails the check instead.
xpath::CheckResult checkBody(std::string_view body, const xpath::Path& path);

}  // namespace kestrun::load
