// The load's end told, waited for or polled; SIGINT and SIGTERM taken by a thread of their own.
#include "run/run_control.h"

#include <pthread.h>
#include <signal.h>

#include <system_error>
#include <thread>

namespace kestrun::run {

// One end is kept under a mutex and reaches the main thread through a blocked wait, a poll or a
// wake callback. The callback is copied under the lock but called after its release, since it may
// call poll, which takes the same non-recursive mutex.
void RunControl::tell(LoadEnd end) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (end_) return;
    end_ = end;
    wake = wake_;
  }
  cv_.notify_all();
  if (wake) wake();
}

LoadEnd RunControl::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return end_.has_value(); });
  return *end_;
}

std::optional<LoadEnd> RunControl::poll() {
  std::lock_guard lock(mu_);
  return end_;
}

void RunControl::onEnd(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
}

bool takeSignals(std::function<void(int)> onSignal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigset_t before;
  // Blocked before the thread is created, because a new thread inherits its creator's mask and
  // sigwait needs its signals blocked.
  pthread_sigmask(SIG_BLOCK, &set, &before);
  try {
    std::thread([set, onSignal = std::move(onSignal)] {
      for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) == 0) onSignal(sig);
      }
    }).detach();
  } catch (const std::system_error&) {
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return false;
  }
  return true;
}

}  // namespace kestrun::run
