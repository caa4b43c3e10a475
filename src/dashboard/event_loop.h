// The dashboard's event loop: one-second ticks, key and resize input, stop requests.
// Ticks never pile up, and a stop may be asked for from any thread. Every handler runs on the
// thread that runs the loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace kestrun::dashboard {

struct Key {
  int code = 0;      // the character, or a curses key code (KEY_UP, ...)
  bool alt = false;  // pressed with Alt (arrives as Escape and the key)
};
inline constexpr int keyCtrlC = 3;
inline constexpr int keyEscape = 27;

struct InputEvent {
  enum class Kind { key, resize } kind = Kind::key;
  Key key;
};

// Where keys and window changes come from: the terminal, or a pipe in tests.
class InputSource {
 public:
  virtual ~InputSource() = default;
  // Descriptors that become readable when input may be waiting.
  virtual std::vector<int> fds() const = 0;
  // Appends what is waiting, without blocking.
  virtual void drain(std::vector<InputEvent>& out) = 0;
};

// Stop requests for the loop. stop() and interrupt() may be called from any thread and from
// signal handlers; a request made before the loop runs ends it as soon as it starts, so a
// load that is over before the screen opens cannot leave the screen waiting.
class LoopStop {
 public:
  LoopStop();
  ~LoopStop();
  LoopStop(const LoopStop&) = delete;
  LoopStop& operator=(const LoopStop&) = delete;

  void stop();       // the load is over
  void interrupt();  // end the run as an interruption
  // The first request wins.
  bool requested() const { return state_.load() != 0; }
  bool interrupted() const { return state_.load() == 2; }
  int fd() const { return pipe_[0]; }

 private:
  void request(int state);
  std::atomic<int> state_{0};
  int pipe_[2] = {-1, -1};
};

struct LoopHandlers {
  std::function<void(std::int64_t)> tick;  // the tick count, from 1
  std::function<bool(const Key&)> key;     // true ends the loop
  std::function<void()> resize;
};

enum class LoopEnd { stopped, quit, interrupted };

// Runs until a stop request (stopped or interrupted) or a key handler asks to end (quit).
// The first tick comes one period after the start; each later one a period after the loop
// took the previous one, so a slow handler stretches the interval instead of queueing ticks.
LoopEnd runEventLoop(InputSource& input, LoopStop& stop, const LoopHandlers& handlers,
                     std::chrono::milliseconds period = std::chrono::seconds(1));

}  // namespace kestrun::dashboard
