// Recording on the load's hot path: each pass's record added into its thread's recorder.
// A pass notes each step's outcome in its own record, and when it ends the record goes into the
// recorder of the thread it ended on. One recorder per worker thread, so nothing is locked; they
// are added up once the load has stopped. A run cut short therefore holds exactly the passes that
// finished, like the report's counters.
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
#include "results/pass.h"
#include "results/series.h"

namespace kestrun::results {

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

  // A finished pass: its steps' outcomes and its marker times, as the pass recorded them.
  void addPass(const ScenarioResult& pass);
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
