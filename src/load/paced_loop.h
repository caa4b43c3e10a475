// How a load thread waits for its sockets: napping between polls while responses stream in.
#pragma once

#include <algorithm>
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

  // Calls between readings of the clock while too few responses ended to judge by.
  static constexpr std::uint32_t checkEvery = 16;

  explicit ResponsePace(std::chrono::microseconds nap = busyNap,
                        std::chrono::microseconds span = window)
      : nap_(nap),
        window_(span),
        quota_(nap.count() > 0 ? std::max<std::uint64_t>(1, span / (2 * nap)) : 1) {}
  bool dense(std::uint64_t ended, Clock::time_point now);

  // As dense(), asked on every turn of the loop: `now()` (the clock) is read only once a
  // window's worth of responses ended, which is dense however soon it came, or every
  // checkEvery calls, so a busy loop reads it once per many responses.
  template <class Now>
  bool judge(std::uint64_t ended, Now&& now) {
    const bool full = ended - count_ >= quota_;
    if (!full && ++calls_ < checkEvery) return dense_;
    calls_ = 0;
    const Clock::time_point t = now();
    if (full && t - from_ < window_) {
      dense_ = true;
      from_ = t;
      count_ = ended;
      return true;
    }
    return dense(ended, t);
  }

 private:
  std::chrono::microseconds nap_;
  std::chrono::microseconds window_;
  std::uint64_t quota_;  // responses in a window that make it dense
  Clock::time_point from_{};
  std::uint64_t count_ = 0;
  std::uint32_t calls_ = 0;
  bool dense_ = false;
};

// Runs `ioc` on this thread until it is stopped or runs out of work, like io_context::run.
// While `busy()` holds, it naps `nap` between non-blocking polls instead of waiting in the
// kernel, until a nap found nothing. With many requests out, waiting in the kernel means
// that each response wakes this processor again, which on a virtual machine costs the
// server an interrupt per response: slower for it, and no cheaper here. With few out, a nap
// would only delay the next response, so the loop waits in the kernel as run does.
// Sets this thread's timer slack to 1 µs. `idle`, when set, is called before each wait for one
// handler (a nap is too short to matter). Returns the naps it took.
std::uint64_t runPaced(boost::asio::io_context& ioc, const std::function<bool()>& busy,
                       std::chrono::microseconds nap = busyNap,
                       const std::function<void()>& idle = {});

}  // namespace kestrun::load
