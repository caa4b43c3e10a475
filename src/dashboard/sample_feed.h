// The feed of response-time samples behind the dashboard: a queue, its reader, the buffer.
// The virtual users offer to the bounded queue without waiting, a reader drains it, and the refresh
// takes its new samples from the buffer.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace kestrun::dashboard {

// Many producers, one consumer. The capacity is a limit, not an allocation: storage grows
// with the samples actually waiting. Each producing thread offers into a shard of its own, so
// that threads offering at once do not wait on each other; the count against the capacity is
// one atomic, and the reader's lock is taken only to wake it.
class SampleQueue {
 public:
  explicit SampleQueue(std::uint64_t capacity = 0) : capacity_(capacity) {}

  // Fixed once at start-up, before any producer exists.
  void setCapacity(std::uint64_t capacity) { capacity_ = capacity; }
  std::uint64_t capacity() const { return capacity_; }

  // Never waits on another producer. False when the queue already holds `capacity` samples.
  bool offer(double sample);
  // Several at once: all of them, or none (false) when they do not fit.
  bool offer(std::span<const double> samples);

  // Waits while the queue is empty, then moves every waiting sample into `out` (cleared
  // first), oldest first within each producing thread. Samples are seen within readerPeriod
  // of the first, or at once when the queue is half full; an empty queue is waited on without
  // waking.
  void takeAll(std::vector<double>& out);
  static constexpr std::chrono::milliseconds readerPeriod{5};

  // Samples waiting right now.
  std::uint64_t size();

 private:
  std::uint64_t halfFull() const { return capacity_ / 2 > 0 ? capacity_ / 2 : 1; }

  // Threads beyond this many share shards.
  static constexpr std::size_t shardCount = 64;
  struct alignas(64) Shard {
    std::mutex mutex;
    std::vector<double> items;  // guarded by mutex
  };
  std::array<Shard, shardCount> shards_;
  std::atomic<std::uint64_t> held_{0};  // samples offered and not taken yet
  std::mutex wakeMutex_;                // the reader waits under it
  std::condition_variable nonEmpty_;
  std::uint64_t capacity_;  // set before any producer exists
};

// New samples since the last refresh, and the count of everything the reader has appended.
struct SampleBatch {
  std::vector<double> pack;  // the samples from position `first` up to `total`
  std::uint64_t first = 0;   // lastDataK before the take
  std::uint64_t total = 0;   // n: samples appended so far
};

// Keeps only the samples the refresh has not taken yet, plus their running count, so memory
// stays flat however long the run is. Positions still count from the run's first sample.
class SampleBuffer {
 public:
  void append(const std::vector<double>& samples);
  // Without a dashboard nothing ever takes the samples: only their count is kept then.
  void keepSamples(bool keep);
  // Takes the undrawn samples and moves lastDataK to the current count, in one step.
  SampleBatch takeNew();
  std::uint64_t lastDataK();

 private:
  std::mutex mutex_;  // guards everything below
  std::vector<double> undrawn_;
  std::uint64_t total_ = 0;
  std::uint64_t lastDataK_ = 0;
  bool keep_ = true;
};

// Drains `queue` into `buffer` forever.
[[noreturn]] void readSamples(SampleQueue& queue, SampleBuffer& buffer);

// The sample reader, readRTUI: moves `queue` into `buffer` on a detached thread of its own
// until the process ends. Both must live as long as the process. False when the system
// starts no thread for it.
[[nodiscard]] bool startSampleReader(SampleQueue& queue, SampleBuffer& buffer);

// The least capacity: users start their next pass at once, so even a short scenario with few
// users can offer many thousand samples while the reader waits for a time slice.
constexpr std::uint64_t minSampleCapacity = 1 << 20;

// Queue capacity for `entries` steps and `vusers` users, at least minSampleCapacity; 0
// without users, saturating instead of overflowing.
std::uint64_t sampleCapacity(std::uint64_t entries, std::int64_t vusers);

}  // namespace kestrun::dashboard
