// Results over time: per interval of the run, the steps of the passes that finished.
// Intervals are aligned to the run's start or to a shared start time, so that shards' intervals
// coincide, and a step counts in the interval it ended in. Each worker thread keeps the last few
// intervals in a window of its own and hands older ones to the one store under its lock, once per
// interval, not per request.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string_view>
#include <vector>

#include "results/causes.h"

namespace kestrun::results {

class StepOutcomes;

// Latency buckets: eight per power of two (each at most 12.5 % wide) up to 2^32 µs (71 min),
// a bucket per value below 8 µs. Coarser than the run's histograms, so that an interval's
// buckets stay small; the whole run's figures come from those histograms.
inline constexpr std::size_t seriesBucketCount = 240;
std::size_t seriesBucket(std::int64_t micros);
std::int64_t seriesBucketStart(std::size_t bucket);  // µs
std::int64_t seriesBucketEnd(std::size_t bucket);    // µs, the first value above it
using SeriesLatency = std::array<std::uint32_t, seriesBucketCount>;
// The `q` quantile (0 to 1) of the buckets, interpolated within its bucket as Prometheus's
// histogram_quantile does; 0 without a value.
double seriesQuantileUs(const SeriesLatency& latency, double q);

// Responses judged by their status, by class: 1xx to 5xx, and any other status.
inline constexpr std::array<std::string_view, 6> statusClassNames = {"1xx", "2xx", "3xx",
                                                                     "4xx", "5xx", "other"};
constexpr std::size_t statusClass(int status) {
  return status >= 100 && status < 600 ? static_cast<std::size_t>(status / 100 - 1) : 5;
}

// One interval of the whole run. Counts are of steps (requests) by when they ended; a pass
// starts with its first request and ends with its last.
struct IntervalTally {
  std::uint32_t requests = 0;
  std::uint32_t failed = 0;  // failed steps, as the report's Step failed
  std::array<std::uint32_t, causeCount> causes{};
  // Steps judged by their status (the others have a cause), by statusClass.
  std::array<std::uint32_t, statusClassNames.size()> statusClasses{};
  std::uint32_t passesStarted = 0;
  std::uint32_t passesEnded = 0;
  SeriesLatency latency{};
  void add(const IntervalTally& other);
  bool operator==(const IntervalTally&) const = default;
};

// What the run samples at each interval's end: the traffic of the interval and the users
// running then.
struct IntervalSample {
  std::uint64_t bytesRead = 0;
  std::uint64_t bytesWritten = 0;
  std::int64_t users = 0;
  void add(const IntervalSample& other);
  bool operator==(const IntervalSample&) const = default;
};

struct StepInterval {
  std::uint32_t requests = 0;
  std::uint32_t failed = 0;
  bool operator==(const StepInterval&) const = default;
};

// The series of a run, as the summary holds it. Every list has one entry per interval.
struct TimeSeries {
  std::int64_t intervalMs = 1000;
  std::int64_t originUnixMs = 0;  // interval i covers [origin + i * intervalMs, + intervalMs)
  std::vector<IntervalTally> intervals;
  std::vector<IntervalSample> samples;
  std::vector<std::vector<StepInterval>> steps;  // by step, then by interval
  // By step, then by interval; empty when the steps' buckets would not fit the size budget.
  std::vector<std::vector<SeriesLatency>> stepLatency;

  std::size_t size() const { return intervals.size(); }
  void resize(std::size_t intervals);
  // Adds `other`, whose interval 0 is interval `offset` here (the same interval length).
  void add(const TimeSeries& other, std::size_t offset);
  bool operator==(const TimeSeries&) const = default;
};

// Everything of a series added up over its intervals, for the live metrics.
struct SeriesTotals {
  std::uint64_t requests = 0;
  std::uint64_t failed = 0;
  std::array<std::uint64_t, causeCount> causes{};
  std::array<std::uint64_t, statusClassNames.size()> statusClasses{};
  std::array<std::uint64_t, seriesBucketCount> latency{};
  std::uint64_t bytesRead = 0;
  std::uint64_t bytesWritten = 0;
  std::int64_t users = 0;  // at the latest sample (SeriesStore::totals)
  std::vector<StepInterval> steps;
  std::vector<std::array<std::uint64_t, seriesBucketCount>> stepLatency;  // when the series has it
};
SeriesTotals totalsOf(const TimeSeries& series);

// Whether per-step latency buckets of `steps` steps over `intervals` intervals fit in the
// budget (16 MiB in memory).
bool stepLatencyFits(std::size_t steps, std::int64_t intervals);

// The run's series, filled by the windows of the worker threads and by the sampler.
class SeriesStore {
 public:
  SeriesStore(std::int64_t intervalNs, std::size_t steps, bool stepLatency);
  // Before the load starts: where interval 0 begins, on the steady clock and the wall clock.
  void start(std::int64_t originSteadyNs, std::int64_t originUnixMs);
  std::int64_t intervalNs() const { return intervalNs_; }
  std::int64_t originSteadyNs() const { return originNs_; }
  std::size_t steps() const { return steps_; }
  bool keepsStepLatency() const { return stepLatency_; }
  // The interval a steady-clock time falls in (0 for a time before the origin).
  std::size_t indexOf(std::int64_t steadyNs) const;

  void addSample(std::size_t interval, const IntervalSample& sample);
  // Adds `part`, whose interval 0 is interval `offset` here.
  void add(const TimeSeries& part, std::size_t offset);
  TimeSeries snapshot() const;
  SeriesTotals totals() const;

 private:
  std::int64_t intervalNs_;
  std::size_t steps_;
  bool stepLatency_;
  std::int64_t originNs_ = 0;
  mutable std::mutex mu_;
  TimeSeries series_;           // guarded by mu_
  std::int64_t lastUsers_ = 0;  // guarded by mu_: of the latest sample
};

// One worker thread's recent intervals. Not thread-safe: its thread alone adds to it.
class SeriesWindow {
 public:
  explicit SeriesWindow(SeriesStore& store);
  void addPass(const StepOutcomes& steps);
  // Hands every interval held to the store (after the load, or from its own thread).
  void flush();

 private:
  void handOver(std::size_t keep);
  SeriesStore& store_;
  std::size_t base_ = 0;  // the interval of window_'s first entry
  TimeSeries window_;     // intervals base_ onwards
  TimeSeries late_;       // one interval before base_, handed over at once
};

}  // namespace kestrun::results
