// XPath checks on a few threads of their own, away from the load's I/O threads.
// Internal to src/load: not for use outside it.
// A check's CPU then never delays other users' reads, and a check that runs away is stopped, or
// left behind on a thread of its own, instead of holding its user, the other users' checks or the
// run's end past the read time-out. The trees of the checks running at once share a memory budget.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/memory_budget.h"
#include "xpath/xpath.h"

namespace kestrun::load {

// A check that never throws: running out of memory fails the check instead. It ends early
// once `stop` turns true.
xpath::CheckResult checkBody(std::string_view body, const xpath::Path& path,
                             const std::atomic<bool>* stop = nullptr);

class CheckPool {
 public:
  using Checker = std::function<xpath::CheckResult(std::string_view, const xpath::Path&,
                                                   const std::atomic<bool>*)>;

  // Threads are started as checks come, up to `maxThreads` (at least 1). A thread whose
  // check outlived its deadline is replaced while it finishes, up to `maxAbandoned` of them.
  // The checks running at once take at most `memoryBudget` bytes (xpath::checkMemory).
  // `checker` runs each check (checkBody, unless a test needs a check of its own).
  explicit CheckPool(unsigned maxThreads, std::size_t memoryBudget = defaultMemoryBudget(),
                     Checker checker = checkBody);
  // Idle threads end; a check still running ends on its own, and its thread with it.
  ~CheckPool();
  CheckPool(const CheckPool&) = delete;
  CheckPool& operator=(const CheckPool&) = delete;

  // Checks `body` with `path` on a pool thread; the body is lent to the check and is back in
  // `body` when the result comes. Nothing when `limit` (zero or less: none) passes first: the
  // check, told to stop, is then left to finish alone with the body, and the caller's `body`
  // is empty. A check waits for room in the memory budget within its limit; one that could
  // never fit fails at once. When no thread at all can be started, the check runs here.
  boost::asio::awaitable<std::optional<xpath::CheckResult>> check(std::string& body,
                                                                  const xpath::Path& path,
                                                                  std::chrono::nanoseconds limit);

  // Threads running now (never more than maxThreads plus the abandoned ones).
  unsigned threads() const;

  static constexpr unsigned maxAbandoned = 8;

  struct Job;
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace kestrun::load
