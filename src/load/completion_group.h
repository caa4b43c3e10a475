// A counter of outstanding passes that a coroutine can wait on.
// Internal to src/load: not for use outside it.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>

namespace kestrun::load {

class CompletionGroup {
 public:
  explicit CompletionGroup(boost::asio::any_io_executor ex) : signal_(ex, 1) {}

  // Acquires what the last done() released: a waiter's own moves before its done() are seen by
  // whoever adds after it (a scheduler's end of phase, say).
  void add() { count_.fetch_add(1, std::memory_order_acq_rel); }

  void done() {
    // The one-place channel keeps a wake-up that comes before the waiter is parked.
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) signal_.try_send(errorCode{});
  }

  // Returns once every added pass is done. A stale wake-up from an earlier moment at zero
  // is absorbed by testing the count again.
  boost::asio::awaitable<void> wait() {
    while (count_.load(std::memory_order_acquire) > 0) {
      co_await signal_.async_receive(boost::asio::use_awaitable);
    }
  }

 private:
  using errorCode = boost::system::error_code;
  std::atomic<std::int64_t> count_{0};
  boost::asio::experimental::concurrent_channel<void(errorCode)> signal_;
};

}  // namespace kestrun::load
