// The sample queue, the reader thread that drains it and the buffer's batches of new samples.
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
  static std::atomic<std::size_t> threads{0};
  thread_local const std::size_t mine = threads.fetch_add(1, std::memory_order_relaxed);
  const std::uint64_t n = samples.size();
  Shard& shard = shards_[mine % shardCount];
  std::uint64_t before = 0;
  {
    std::lock_guard lock(shard.mutex);
    before = held_.load(std::memory_order_relaxed);
    do {
      if (n > capacity_ - std::min(before, capacity_)) return false;
    } while (!held_.compare_exchange_weak(before, before + n, std::memory_order_relaxed));
    shard.items.insert(shard.items.end(), samples.begin(), samples.end());
  }
  // The reader sleeps until the first sample comes, then gathers for readerPeriod unless the
  // queue is half full first: a busy load pays a wake-up per gathering, not per request, and
  // an idle one none at all.
  const std::uint64_t after = before + n;
  if (before == 0 || (before < halfFull() && after >= halfFull())) {
    // Taken and let go so that a reader between its test and its wait hears this.
    { std::lock_guard lock(wakeMutex_); }
    nonEmpty_.notify_one();
  }
  return true;
}

void SampleQueue::takeAll(std::vector<double>& out) {
  out.clear();
  {
    std::unique_lock lock(wakeMutex_);
    nonEmpty_.wait(lock, [this] { return held_.load(std::memory_order_relaxed) > 0; });
    nonEmpty_.wait_for(lock, readerPeriod,
                       [this] { return held_.load(std::memory_order_relaxed) >= halfFull(); });
  }
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    out.insert(out.end(), shard.items.begin(), shard.items.end());
    shard.items.clear();  // keeps its storage: the producers do not reallocate once settled
  }
  held_.fetch_sub(out.size(), std::memory_order_relaxed);
}

std::uint64_t SampleQueue::size() {
  return held_.load(std::memory_order_relaxed);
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
