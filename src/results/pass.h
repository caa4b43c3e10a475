// The result record of one pass of a virtual user, and what the registry folds passes into.
// It is plain data, written by the load and read by the summary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "results/causes.h"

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

// The outcomes of one pass, in step order. Room for every step is made once per user (none
// when nothing reads them), so noting a step never allocates.
class StepOutcomes {
 public:
  void reserve(std::size_t steps) { outcomes_.reserve(steps); }
  void clear() { outcomes_.clear(); }
  void add(const StepOutcome& o) {
    if (outcomes_.size() < outcomes_.capacity()) outcomes_.push_back(o);
  }
  const std::vector<StepOutcome>& all() const { return outcomes_; }
  bool kept() const { return outcomes_.capacity() != 0; }  // room was made: someone reads them

 private:
  std::vector<StepOutcome> outcomes_;
};

// One pass: its counters and nanosecond time sums, its marker times and its steps' outcomes.
// Written only by its own pass; read after the pass has ended, by the registry (the counters
// and markers) and the thread's recorder (the outcomes and markers).
struct ScenarioResult {
  std::uint64_t Requests = 0;
  std::uint64_t Success = 0;        // status exactly 200, probe passed or absent
  std::uint64_t NetworkFailed = 0;  // sends that got no response
  std::uint64_t BadFailed = 0;      // any other status, probe passed or absent
  std::uint64_t StepOk = 0;
  std::uint64_t StepBad = 0;
  std::int64_t ResponseGet = 0;   // responses to requests without a body
  std::int64_t ResponsePut = 0;   // responses to requests with a body
  std::int64_t ResponseHtml = 0;  // recorded content type starting with "text/"
  std::int64_t ResponseBinary = 0;
  std::int64_t ResponseTime = 0;
  std::int64_t ResponseTimeGet = 0;
  std::int64_t ResponseTimePost = 0;
  std::int64_t ResponseTimeHtml = 0;
  std::int64_t ResponseTimeBinary = 0;
  // Marker name to the response time of the pass's last step carrying it.
  std::map<std::string, std::int64_t> Markers;
  StepOutcomes Steps;

  // Empty again for the user's next pass, keeping the room made for the outcomes.
  void restart();
};

// Every counter and every time sum of the record, for code that treats them all alike (the
// fold of passes into totals). A field added to the record but not here fails the size check.
inline constexpr std::uint64_t ScenarioResult::*resultCounters[] = {
    &ScenarioResult::Requests,  &ScenarioResult::Success, &ScenarioResult::NetworkFailed,
    &ScenarioResult::BadFailed, &ScenarioResult::StepOk,  &ScenarioResult::StepBad,
};
inline constexpr std::int64_t ScenarioResult::*resultSums[] = {
    &ScenarioResult::ResponseGet,        &ScenarioResult::ResponsePut,
    &ScenarioResult::ResponseHtml,       &ScenarioResult::ResponseBinary,
    &ScenarioResult::ResponseTime,       &ScenarioResult::ResponseTimeGet,
    &ScenarioResult::ResponseTimePost,   &ScenarioResult::ResponseTimeHtml,
    &ScenarioResult::ResponseTimeBinary,
};
static_assert(sizeof(ScenarioResult) == sizeof(resultCounters) / sizeof(resultCounters[0]) * 8 +
                                            sizeof(resultSums) / sizeof(resultSums[0]) * 8 +
                                            sizeof(std::map<std::string, std::int64_t>) +
                                            sizeof(StepOutcomes),
              "every counter and sum of ScenarioResult must be listed above");

// Field by field: the loops over the lists above are not unrolled, and this runs once per pass
// (a test holds it to the lists).
inline void ScenarioResult::restart() {
  Requests = Success = NetworkFailed = BadFailed = StepOk = StepBad = 0;
  ResponseGet = ResponsePut = ResponseHtml = ResponseBinary = 0;
  ResponseTime = ResponseTimeGet = ResponseTimePost = ResponseTimeHtml = ResponseTimeBinary = 0;
  Markers.clear();
  Steps.clear();
}

// Count and nanosecond sum of one marker over the passes that recorded it.
struct MarkersPack {
  std::uint64_t Count = 0;
  std::int64_t Duration = 0;
};

struct MarkerRecord {
  MarkersPack pack;
  std::vector<std::int64_t> samplesMs;  // one whole-millisecond value per recording pass
  std::vector<std::uint64_t> passes;    // each recording pass's place among all passes, from 0
};

// Finished passes folded into totals; what the charts and the JSON summary need per pass (one
// scenario-time sample, one sample per marker, its end) is kept apart, when they are made.
struct RegistryData {
  std::uint64_t resId = 0;  // last registration number given; also the number of passes
  ScenarioResult totals;    // every counter and sum added up (Markers, Steps empty)
  std::vector<std::int64_t> scenarioTimesMs;  // each pass's ResponseTime in whole ms, in order
  std::map<std::string, MarkerRecord> markers;
  std::vector<std::int64_t> passEndNs;  // each pass's end on the steady clock, in order
};

// Adds every counter and sum of `from` to `to` (markers and outcomes aside).
inline void addCounters(ScenarioResult& to, const ScenarioResult& from) {
  for (auto field : resultCounters) to.*field += from.*field;
  for (auto field : resultSums) to.*field += from.*field;
}

// Folds one finished pass into `data` and returns its registration number. Without
// `keepSeries` only the totals grow: the per-pass samples are left out.
inline std::uint64_t addPass(RegistryData& data, const ScenarioResult& pass,
                             bool keepSeries = true) {
  addCounters(data.totals, pass);
  if (keepSeries) data.scenarioTimesMs.push_back(pass.ResponseTime / 1'000'000);
  for (const auto& [name, nanos] : pass.Markers) {
    MarkerRecord& rec = data.markers[name];
    rec.pack.Count += 1;
    rec.pack.Duration += nanos;
    if (!keepSeries) continue;
    rec.samplesMs.push_back(nanos / 1'000'000);
    rec.passes.push_back(data.resId);
  }
  return ++data.resId;
}

}  // namespace kestrun::results
