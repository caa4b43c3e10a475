// How a run's load ends: the scheduler says it is done, or the user interrupts it.
// Internal to src/run: not for use outside it.
// Any thread may tell; one thread waits, or an event loop polls in the waiting thread's place.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

namespace kestrun::run {

enum class LoadEnd { done, interrupted };

class RunControl {
 public:
  // The first end told wins; later ones are ignored.
  void loadDone() { tell(LoadEnd::done); }
  void interrupt() { tell(LoadEnd::interrupted); }

  // Blocks until an end has been told.
  LoadEnd wait();
  // The end, if one has been told; never blocks.
  std::optional<LoadEnd> poll();

  // Called once, on the telling thread, when the end is told: lets an event loop that waits
  // on something else wake up. Set before the load starts.
  void onEnd(std::function<void()> wake);

 private:
  void tell(LoadEnd end);

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<LoadEnd> end_;  // guarded by mu_
  std::function<void()> wake_;  // guarded by mu_
};

// Blocks SIGINT and SIGTERM in the calling thread and every thread it creates from now on,
// and hands each of them, by number, to `onSignal` on a thread of its own. Call once, from
// the main thread, before any other thread exists. False, with the signals left as they
// were, when the system starts no thread for them.
[[nodiscard]] bool takeSignals(std::function<void(int)> onSignal);

}  // namespace kestrun::run
