#include "dashboard/sample_feed.h"

#include <algorithm>
#include <limits>
#include <system_error>
#include <thread>

namespace kestrun::dashboard {

bool SampleQueue::offer(double sample) {
  return offer(std::span<const double>(&sample, 1));
}

bool SampleQueue::offer(std::span<const double> samples) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    const std::uint64_t before = items_.size();
    if (samples.size() > capacity_ - std::min(before, capacity_)) return false;
    items_.insert(items_.end(), samples.begin(), samples.end());
    // The reader sleeps until the first sample comes, then gathers for readerPeriod unless the
    // queue is half full first: a busy load pays a wake-up per gathering, not per request, and
    // an idle one none at all.
    const std::uint64_t after = items_.size();
    wake = before == 0 || (before < halfFull() && after >= halfFull());
  }
  if (wake) nonEmpty_.notify_one();
  return true;
}

void SampleQueue::takeAll(std::vector<double>& out) {
  out.clear();
  std::unique_lock lock(mutex_);
  nonEmpty_.wait(lock, [this] { return !items_.empty(); });
  nonEmpty_.wait_for(lock, readerPeriod, [this] { return items_.size() >= halfFull(); });
  // Swapping hands the producers the reader's spare storage, so neither side reallocates
  // once the run has settled.
  items_.swap(out);
}

std::uint64_t SampleQueue::size() {
  std::lock_guard lock(mutex_);
  return items_.size();
}

void SampleBuffer::append(const std::vector<double>& samples) {
  std::lock_guard lock(mutex_);
  if (keep_) undrawn_.insert(undrawn_.end(), samples.begin(), samples.end());
  total_ += samples.size();
}

void SampleBuffer::keepSamples(bool keep) {
  std::lock_guard lock(mutex_);
  keep_ = keep;
  if (!keep_) undrawn_ = {};
}

SampleBatch SampleBuffer::takeNew() {
  SampleBatch batch;
  std::lock_guard lock(mutex_);
  batch.pack.swap(undrawn_);
  batch.first = lastDataK_;
  batch.total = total_;
  lastDataK_ = total_;
  return batch;
}

std::uint64_t SampleBuffer::lastDataK() {
  std::lock_guard lock(mutex_);
  return lastDataK_;
}

void readSamples(SampleQueue& queue, SampleBuffer& buffer) {
  std::vector<double> taken;
  for (;;) {
    queue.takeAll(taken);
    buffer.append(taken);
  }
}

bool startSampleReader(SampleQueue& queue, SampleBuffer& buffer) {
  try {
    std::thread([&queue, &buffer] { readSamples(queue, buffer); }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

std::uint64_t sampleCapacity(std::uint64_t entries, std::int64_t vusers) {
  if (vusers < 1 || entries == 0) return 0;
  auto users = static_cast<std::uint64_t>(vusers);
  if (entries > std::numeric_limits<std::uint64_t>::max() / users) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return std::max(entries * users, minSampleCapacity);
}

}  // namespace kestrun::dashboard
