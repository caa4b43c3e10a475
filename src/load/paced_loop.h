// How a load thread waits for its sockets: napping between polls while responses stream in.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>

#include "net/tuning.h"

namespace kestrun::load {

// How long a load thread naps while busy.
inline constexpr std::chrono::microseconds busyNap = net::Tuning{}.nap;

// Whether responses come often enough for a nap to find one: at least one per two naps,
// over about a millisecond, from a running count of ended sends. Below that, a nap mostly
// finds nothing and costs a timer's wake-up on top of the one it was to save.
class ResponsePace {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::microseconds window = net::Tuning{}.paceWindow;

  explicit ResponsePace(std::chrono::microseconds nap = busyNap,
                        std::chrono::microseconds span = window)
      : nap_(nap), window_(span) {}
  bool dense(std::uint64_t ended, Clock::time_point now);

 private:
  std::chrono::microseconds nap_;
  std::chrono::microseconds window_;
  Clock::time_point from_{};
  std::uint64_t count_ = 0;
  bool dense_ = false;
};

// Runs `ioc` on this thread until it is stopped or runs out of work, like io_context::run.
// While `busy()` holds, it naps `nap` between non-blocking polls instead of waiting in the
// kernel, until a nap found nothing. With many requests out, waiting in the kernel means
// that each response wakes this processor again, which on a virtual machine costs the
// server an interrupt per response: slower for it, and no cheaper here. With few out, a nap
// would only delay the next response, so the loop waits in the kernel as run does.
// Sets this thread's timer slack to 1 µs. Returns the naps it took.
std::uint64_t runPaced(boost::asio::io_context& ioc, const std::function<bool()>& busy,
                       std::chrono::microseconds nap = busyNap);

}  // namespace kestrun::load
