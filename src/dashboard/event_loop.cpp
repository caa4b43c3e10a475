// The event loop on poll(2), and its stop: a pipe that wakes the loop from any thread.
#include "dashboard/event_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace kestrun::dashboard {

LoopStop::LoopStop() {
  if (pipe(pipe_) == 0) {
    for (int fd : pipe_) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
}

LoopStop::~LoopStop() {
  for (int fd : pipe_) {
    if (fd >= 0) close(fd);
  }
}

void LoopStop::request(int state) {
  int none = 0;
  state_.compare_exchange_strong(none, state);
  // Wakes the loop; a full pipe already holds a wake-up.
  char b = 1;
  if (pipe_[1] >= 0 && write(pipe_[1], &b, 1) < 0) {
  }
}

void LoopStop::stop() {
  request(1);
}
void LoopStop::interrupt() {
  request(2);
}

LoopEnd runEventLoop(InputSource& input, LoopStop& stop, const LoopHandlers& handlers,
                     std::chrono::milliseconds period) {
  using Clock = std::chrono::steady_clock;
  auto ended = [&] { return stop.interrupted() ? LoopEnd::interrupted : LoopEnd::stopped; };
  std::vector<pollfd> fds;
  fds.push_back({stop.fd(), POLLIN, 0});
  for (int fd : input.fds()) fds.push_back({fd, POLLIN, 0});
  std::vector<InputEvent> events;
  std::int64_t ticks = 0;
  auto nextTick = Clock::now() + period;

  for (;;) {
    if (stop.requested()) return ended();
    auto now = Clock::now();
    int timeout = 0;
    if (nextTick > now) {
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(nextTick - now);
      timeout = static_cast<int>(wait.count());
    }
    int n = poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) return ended();
    if (stop.requested()) return ended();
    // An input that has hung up (the terminal went away) would wake the loop at once for
    // ever: stop watching it, the ticks go on.
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents & (POLLHUP | POLLERR | POLLNVAL)) fds[i].fd = -1;
    }

    events.clear();
    input.drain(events);
    for (const InputEvent& e : events) {
      if (e.kind == InputEvent::Kind::resize) {
        if (handlers.resize) handlers.resize();
      } else if (handlers.key && handlers.key(e.key)) {
        return LoopEnd::quit;
      }
      if (stop.requested()) return ended();
    }

    if (Clock::now() >= nextTick) {
      // The next tick is due a period after this one is taken: ticks never queue up.
      nextTick = Clock::now() + period;
      if (handlers.tick) handlers.tick(++ticks);
    }
  }
}

}  // namespace kestrun::dashboard
