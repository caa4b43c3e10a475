// Progress lines on standard error while the load runs, one every few seconds.
// Internal to src/run: not for use outside it.
// They serve runs nobody watches on a screen (a CI job whose output goes to a file).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kestrun::run {

struct ProgressFigures {
  std::int64_t runningUsers = 0;
  std::uint64_t requests = 0;
  std::uint64_t failed = 0;
  std::optional<std::uint64_t> dropped;  // open workload only: passes due but not started
};

// "progress 10 s: 50 users running, 1234 requests, 5 failed, 123.4 req/s" (the rate over
// the last interval).
std::string progressLine(double elapsedSeconds, const ProgressFigures& now,
                         std::uint64_t requestsBefore, double intervalSeconds);

// The interval for the settings: -progress given (0: none), else 5 s when standard output is
// not a terminal and standard error is; zero for none.
std::chrono::seconds progressInterval(std::optional<std::chrono::seconds> option, bool stdoutTty,
                                      bool stderrTty);

class ProgressLines {
 public:
  ProgressLines(std::FILE* out, std::chrono::seconds every, std::function<ProgressFigures()> read);
  ~ProgressLines();  // stops
  // Stops the lines and waits for their thread; with `patience`, at most that long: a thread
  // still blocked writing (standard error a full pipe) is then left behind, for a process
  // about to end.
  void stop(std::optional<std::chrono::milliseconds> patience = std::nullopt);

 private:
  void loop();
  std::FILE* out_;
  std::chrono::seconds every_;
  std::function<ProgressFigures()> read_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;  // guarded by mu_
  bool ended_ = false;    // guarded by mu_: the thread has left its loop
  std::thread thread_;
};

}  // namespace kestrun::run
