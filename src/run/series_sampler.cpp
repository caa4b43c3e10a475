// The series sampler's thread: one sample at each interval's end, and one last at the stop.
#include "run/series_sampler.h"

#include <chrono>
#include <system_error>

namespace kestrun::run {

SeriesSampler::SeriesSampler(results::SeriesStore& store, SamplerReads reads)
    : store_(store), reads_(std::move(reads)) {
  try {
    thread_ = std::thread([this] { loop(); });
  } catch (const std::system_error&) {
    // Without the thread the series lacks its traffic and users; the load does not need it.
  }
}

SeriesSampler::~SeriesSampler() {
  stop();
}

void SeriesSampler::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  sample(store_.indexOf(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()), true);
}

void SeriesSampler::sample(std::size_t interval, bool last) {
  const std::uint64_t read = reads_.bytesRead(), written = reads_.bytesWritten();
  store_.addSample(
      interval,
      {.bytesRead = read - read_, .bytesWritten = written - written_, .users = reads_.users()});
  read_ = read;
  written_ = written;
  if (reads_.afterSample) reads_.afterSample(last);
}

void SeriesSampler::loop() {
  using Clock = std::chrono::steady_clock;
  const std::int64_t every = store_.intervalNs();
  std::size_t next = store_.indexOf(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
  std::unique_lock lock(mu_);
  for (;;) {
    const auto due = Clock::time_point(std::chrono::nanoseconds(
        store_.originSteadyNs() + static_cast<std::int64_t>(next + 1) * every));
    if (cv_.wait_until(lock, due, [this] { return stopped_; })) break;
    lock.unlock();
    sample(next++, false);
    lock.lock();
  }
}

}  // namespace kestrun::run
