// The one exit that wins: the terminal restored, the shutdown list run, output flushed, _Exit.
#include "run/exits.h"

#include <limits.h>
#include <poll.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/options.h"

// Defined only in a build that trains a profile (scripts/pgo), whose profile is written at exit
// by a hook that _Exit skips. The same code in every build, so that the profile fits.
extern "C" void __gcov_dump() __attribute__((weak));

namespace kestrun::run {
namespace {
struct ShutdownStep {
  std::function<void()> run;
  bool onFailure;
};

using Clock = std::chrono::steady_clock;

std::atomic<void (*)()> beforeExit{nullptr};
std::atomic<bool> thresholdsGiven{false};
std::string programName = "kestrun";
std::timed_mutex exitMutex;              // held by the one thread that ends the process
std::vector<ShutdownStep> shutdownList;  // appended under exitMutex, during start-up only
std::atomic<std::size_t> listed{0};      // its length, published after each append
std::atomic<std::size_t> stepsTaken{0};  // steps claimed by an exit, counted from the end

void enter() {
  exitMutex.lock();  // the first exit wins; later callers block until the process is gone
  if (auto hook = beforeExit.exchange(nullptr)) hook();
}

// Each step runs once, whichever exit claims it: an interruption may have to end the process
// in the place of an exit that is stuck writing its output.
void runShutdownList(bool complete) {
  const std::size_t n = listed.load(std::memory_order_acquire);
  for (std::size_t i = 0; (i = stepsTaken.fetch_add(1)) < n;) {
    const ShutdownStep& step = shutdownList[n - 1 - i];
    if (complete || step.onFailure) step.run();
  }
}

// Ends the process without running static destructors: other threads may still be using
// shared state, and nothing pending should run. Only a normal end (`complete`) runs the
// steps for a normal end. Called with exitMutex held.
[[noreturn]] void finish(int status, bool complete = false) {
  runShutdownList(complete);
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  if (__gcov_dump != nullptr) __gcov_dump();
  std::_Exit(status);
}

void write(std::FILE* to, const std::string& text) {
  std::cout.flush();
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

std::string line(const std::string& text) {
  return text.empty() ? std::string() : text + "\n";
}

// Writes `bytes` to `fd` unless `deadline` comes first, waiting for room in poll and never
// in write: standard output may be a pipe nobody reads. False when the deadline came first or
// the reader is gone (a write then would raise SIGPIPE).
bool writeBefore(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
    // A pipe that has room takes up to PIPE_BUF bytes without waiting.
    const ssize_t n = ::write(fd, bytes.data(), std::min<std::size_t>(bytes.size(), PIPE_BUF));
    if (n < 0) {
      if ((errno == EINTR || errno == EAGAIN) && Clock::now() < deadline) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Takes a stream's lock unless `deadline` comes first: another thread may hold it while it
// waits to write.
bool lockBefore(std::FILE* f, Clock::time_point deadline) {
  while (ftrylockfile(f) != 0) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// What was printed before, then `last`, on standard output: the earlier text only when the
// stream's lock comes free in time. The lock is kept, so nothing is printed after, and the
// stream's buffer is dropped, so that no flush can wait on the pipe afterwards.
void flushBefore(std::string_view last, Clock::time_point lockBy, Clock::time_point deadline) {
  bool inOrder = true;
  if (lockBefore(stdout, lockBy)) {
    // What was printed and not yet written sits in glibc's buffer, from its write base.
    const std::size_t pending = __fpending(stdout);
    if (pending > 0)
      inOrder = writeBefore(STDOUT_FILENO, {stdout->_IO_write_base, pending}, deadline);
    __fpurge(stdout);
  }
  if (inOrder && !last.empty()) writeBefore(STDOUT_FILENO, last, deadline);
}

// An interruption ends the process within about 300 ms, whatever standard output does: its
// line may be lost then, never the shutdown list. An exit that holds the exit lock longer is
// stuck (or is an interruption itself), and this one ends the process in its place after
// that exit's time, printing nothing: that exit has decided what is printed.
[[noreturn]] void endInterrupted(int status, std::string_view last,
                                 std::string_view lastError = {}) {
  using std::chrono::milliseconds;
  const auto start = Clock::now();
  if (exitMutex.try_lock_until(start + milliseconds(100))) {
    if (auto hook = beforeExit.exchange(nullptr)) hook();
    flushBefore(last, start + milliseconds(150), start + milliseconds(300));
    if (!lastError.empty()) writeBefore(STDERR_FILENO, lastError, start + milliseconds(300));
  } else {
    std::this_thread::sleep_until(start + milliseconds(400));
  }
  runShutdownList(false);
  std::_Exit(status);
}
}  // namespace

void setThresholdsGiven(bool given) {
  thresholdsGiven.store(given);
}

void setBeforeExit(void (*hook)()) {
  beforeExit.store(hook);
}

void atProcessEnd(std::function<void()> step, bool onFailure) {
  std::lock_guard lock(exitMutex);
  shutdownList.push_back({std::move(step), onFailure});
  listed.store(shutdownList.size(), std::memory_order_release);
}

void setProgramName(std::string_view name) {
  programName = std::string(name);
}

void endProcess(int status, bool complete) {
  if (!complete) endInterrupted(status, {});
  enter();
  finish(status, complete);
}

void exitWith(const Failure& failure) {
  if (failure.kind == Failure::Kind::interrupted) {
    if (thresholdsGiven.load())
      endInterrupted(4, "INTERRUPTED\n", "interrupted: thresholds not judged\n");
    endInterrupted(0, "INTERRUPTED\n");
  }
  enter();
  const std::string& text = failure.text;
  switch (failure.kind) {
    case Failure::Kind::wrong:
      write(stdout, "[" + text + "]\n");
      finish(1);
    case Failure::Kind::usage:
      write(stdout, "[" + text + "]\n");
      write(stderr, cli::usageText(programName));
      finish(2);
    case Failure::Kind::fatal:
      write(stderr, "kestrun: " + text + "\n");
      finish(2);
    case Failure::Kind::script:
      write(stdout, text + "\n");
      write(stderr, cli::usageText(programName));
      finish(1);
    case Failure::Kind::commandLine:
      write(stderr, line(text) + cli::usageText(programName));
      finish(2);
    case Failure::Kind::interrupted:
      break;  // not reached: an interruption ends before the exit lock
    case Failure::Kind::threshold:
      write(stdout, line(text));
      finish(3);
  }
  write(stderr, "kestrun: " + text + "\n");
  finish(2);
}

}  // namespace kestrun::run
