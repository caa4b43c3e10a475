// The progress line's text and interval, and the thread that writes it.
#include "run/progress.h"

namespace kestrun::run {

// Formats progress figures and writes them from a thread of its own until told to stop. The loop
// sleeps on the condition variable, then reads the figures and writes with the mutex free; stop
// sets stopped_ and waits for ended_ or the join. The rate needs a count no lower than the
// previous one: 1234 requests after 617, over 5 s, give 123.4.
std::string progressLine(double elapsed, const ProgressFigures& f, std::uint64_t before,
                         double interval) {
  const double rate = interval > 0 ? static_cast<double>(f.requests - before) / interval : 0.0;
  char buf[200];
  std::snprintf(buf, sizeof buf,
                "progress %.0f s: %lld users running, %llu requests, %llu failed, %.1f req/s\n",
                elapsed, static_cast<long long>(f.runningUsers),
                static_cast<unsigned long long>(f.requests),
                static_cast<unsigned long long>(f.failed), rate);
  std::string line = buf;
  // Goes in before the final newline, so the line stays one line.
  if (f.dropped) line.insert(line.size() - 1, ", " + std::to_string(*f.dropped) + " dropped");
  return line;
}

std::chrono::seconds progressInterval(std::optional<std::chrono::seconds> option, bool stdoutTty,
                                      bool stderrTty) {
  // A given zero counts as an option too and turns the lines off.
  if (option) return *option;
  return !stdoutTty && stderrTty ? std::chrono::seconds(5) : std::chrono::seconds(0);
}

// The interval must be above zero, or the loop would write without pause.
ProgressLines::ProgressLines(std::FILE* out, std::chrono::seconds every,
                             std::function<ProgressFigures()> read)
    : out_(out), every_(every), read_(std::move(read)) {
  try {
    thread_ = std::thread([this] { loop(); });
  } catch (const std::system_error&) {
    // No thread, no progress lines: the run itself does not need them.
  }
}

ProgressLines::~ProgressLines() {
  stop();
}

void ProgressLines::stop(std::optional<std::chrono::milliseconds> patience) {
  std::unique_lock lock(mu_);
  stopped_ = true;
  cv_.notify_all();
  if (!thread_.joinable()) return;
  if (patience && !cv_.wait_for(lock, *patience, [this] { return ended_; })) {
    // The detached thread still uses this object, which must therefore stay alive until the
    // process ends.
    thread_.detach();
    return;
  }
  // The loop needs the mutex to finish, so joining with it held would deadlock.
  lock.unlock();
  thread_.join();
}

void ProgressLines::loop() {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto last = start;
  std::uint64_t before = 0;
  std::unique_lock lock(mu_);
  for (;;) {
    // A stop set during a write is seen here before any further wait.
    if (cv_.wait_until(lock, last + every_, [this] { return stopped_; })) break;
    // Written without the lock, so that a stop need not wait on the stream.
    lock.unlock();
    const auto now = Clock::now();
    const ProgressFigures f = read_();
    const std::string line =
        progressLine(std::chrono::duration<double>(now - start).count(), f, before,
                     std::chrono::duration<double>(now - last).count());
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
    before = f.requests;
    last = now;
    lock.lock();
  }
  ended_ = true;
  cv_.notify_all();
}

}  // namespace kestrun::run
