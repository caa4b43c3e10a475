// Bytes held at once across threads against a limit: response bodies in flight, XPath trees.
// A holder that would pass the limit fails (or waits) instead of taking the process down.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kestrun {

class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Takes `n` bytes; false, taking nothing, when they would pass the limit.
  bool take(std::size_t n) {
    std::size_t held = held_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ || held > limit_ - n) return false;
    } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
    return true;
  }
  void give(std::size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }

  std::size_t limit() const { return limit_; }
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

// A quarter of the physical memory, or of the address-space limit when one is set and
// smaller, and at most 4 GiB.
inline std::size_t defaultMemoryBudget() {
  constexpr std::uint64_t most = std::uint64_t{4} << 30;
  std::uint64_t memory = most * 4;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0) {
    memory = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
  }
  rlimit as{};
  if (::getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) {
    memory = std::min<std::uint64_t>(memory, as.rlim_cur);
  }
  return static_cast<std::size_t>(std::min(memory / 4, most));
}

}  // namespace kestrun
