// The load thread's loop that naps between polls while responses stream in.
#include "load/paced_loop.h"

#include <sys/prctl.h>

#include <ctime>

namespace kestrun::load {

namespace {
void sleepFor(std::chrono::microseconds nap) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(nap).count();
  timespec left{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  // A signal cuts the nap short, which only means polling sooner.
  ::nanosleep(&left, nullptr);
}
}  // namespace

bool ResponsePace::dense(std::uint64_t ended, Clock::time_point now) {
  const auto span = now - from_;
  if (span >= window_) {
    const auto covered = nap_ * static_cast<std::int64_t>(2 * (ended - count_));
    dense_ = covered >= span;
    from_ = now;
    count_ = ended;
  }
  return dense_;
}

std::uint64_t runPaced(boost::asio::io_context& ioc, const std::function<bool()>& busy,
                       std::chrono::microseconds nap, const std::function<void()>& idle) {
  std::uint64_t naps = 0;
  // A nap ends when asked, not up to 50 µs later (the default slack): it may delay a response.
  ::prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
  // A poll ends on a look at the sockets that found nothing new: after one that ran handlers,
  // the next look comes after a nap, not at once (an empty poll costs the scheduler's lock
  // twice and a system call).
  bool ran = false;
  while (true) {
    if (busy()) {
      if (!ran && ioc.poll() > 0) {
        ran = true;
        continue;
      }
      // Not asked whether the loop was stopped (the scheduler's lock each time): a stopped
      // loop's poll finds nothing, and run_one below returns at once.
      sleepFor(nap);
      ++naps;
      ran = ioc.poll() > 0;
      if (ran) continue;
    }
    ran = false;
    if (idle) idle();
    if (ioc.run_one() == 0) return naps;  // at once when stopped
  }
}

}  // namespace kestrun::load
