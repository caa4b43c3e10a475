// Recording on the load's hot path: a pass notes each step's outcome in its own tally, and
// when it ends the tally goes into the recorder of the thread it ended on. One recorder per
// worker thread, so nothing is locked; they are added up once the load has stopped. A run cut
// short therefore holds exactly the passes that finished, like the report's counters.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "results/causes.h"
#include "results/histogram.h"
#include "results/series.h"

namespace kestrun::results {

// How one step ended: judged by its status, or failed by a cause. `micros` is the response
// time when a response came (a transport failure has none).
struct StepOutcome {
  std::uint32_t step = 0;
  bool byStatus = true;
  Cause cause = Cause::otherNetwork;
  int status = 200;
  std::int64_t micros = -1;  // below 0: no response
  // Open workload: from when the step was due to its end, a queue or a late start included;
  // below 0 in the closed model or without a response.
  std::int64_t correctedMicros = -1;
  std::int64_t endNs = 0;  // when the step ended, on the steady clock
  bool failed = false;     // counted in Step failed
  bool http2 = false;      // the response came over HTTP/2
};

// The outcomes of one pass, in step order. Room for every step is made once per user, so
// recording a step never allocates.
class PassTally {
 public:
  void reserve(std::size_t steps) { outcomes_.reserve(steps); }
  void clear() { outcomes_.clear(); }
  void add(const StepOutcome& o) {
    if (outcomes_.size() < outcomes_.capacity()) outcomes_.push_back(o);
  }
  const std::vector<StepOutcome>& outcomes() const { return outcomes_; }

 private:
  std::vector<StepOutcome> outcomes_;
};

// Everything recorded about one step over many passes.
struct StepTally {
  Histogram latency;  // response times in µs
  std::array<std::uint64_t, causeCount> causes{};
  std::array<std::uint64_t, statusSlots> statuses{};
  std::uint64_t http2 = 0;  // responses that came over HTTP/2

  void add(const StepTally& other);
  CauseCounts causeCounts() const;
};

class Recorder {
 public:
  // `markers`: every marker name of the scenario, in any order.
  Recorder(std::size_t steps, std::vector<std::string> markers);

  // A finished pass: its steps' outcomes and its marker times (ns), as the pass recorded them.
  void addPass(const PassTally& tally, const std::map<std::string, std::int64_t>& markerNanos);
  void add(const Recorder& other);
  // Also records each pass into the series of `store`, through a window of this recorder's
  // own (so only for the recorder of one thread).
  void recordSeries(SeriesStore& store) { series_ = std::make_unique<SeriesWindow>(store); }
  // Hands what the window holds to the store; only once the recorder's thread has stopped.
  void flushSeries() {
    if (series_) series_->flush();
  }

  const Histogram& whole() const { return whole_; }    // every response of every step
  const Histogram& passes() const { return passes_; }  // each pass's summed response time
  // Open workload: every response's corrected time (empty in the closed model).
  const Histogram& corrected() const { return corrected_; }
  const std::vector<StepTally>& steps() const { return steps_; }
  const std::vector<std::string>& markerNames() const { return markerNames_; }  // sorted
  const std::vector<Histogram>& markers() const { return markers_; }            // by markerNames()

 private:
  Histogram whole_;
  Histogram passes_;
  Histogram corrected_;
  std::vector<StepTally> steps_;
  std::vector<std::string> markerNames_;
  std::vector<Histogram> markers_;
  std::unique_ptr<SeriesWindow> series_;
};

}  // namespace kestrun::results
