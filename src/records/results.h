// The result record of one pass of a virtual user, and what the passes add up to: plain data,
// written by the load and read by the reports.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kestrun::records {

// Counters and nanosecond time sums of one pass. Written only by its own pass; read after
// the pass has been registered.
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
                                            sizeof(std::map<std::string, std::int64_t>),
              "every counter and sum of ScenarioResult must be listed above");

// Count and nanosecond sum of one marker over the passes that recorded it.
struct MarkersPack {
  std::uint64_t Count = 0;
  std::int64_t Duration = 0;
};

struct MarkerRecord {
  MarkersPack pack;
  std::vector<double> samplesMs;      // one whole-millisecond value per recording pass
  std::vector<std::uint64_t> passes;  // each recording pass's place among all passes, from 0
};

// Finished passes folded into totals; what the charts and the JSON summary need per pass (one
// scenario-time sample, one sample per marker, its end) is kept apart, when they are made.
struct RegistryData {
  std::uint64_t resId = 0;              // last registration number given; also the number of passes
  ScenarioResult totals;                // every counter and sum added up (Markers stays empty)
  std::vector<double> scenarioTimesMs;  // each pass's ResponseTime in whole ms, in order
  std::map<std::string, MarkerRecord> markers;
  std::vector<std::int64_t> passEndNs;  // each pass's end on the steady clock, in order
};

// Adds every counter and sum of `from` to `to` (markers aside).
inline void addCounters(ScenarioResult& to, const ScenarioResult& from) {
  for (auto field : resultCounters) to.*field += from.*field;
  for (auto field : resultSums) to.*field += from.*field;
}

// Folds one finished pass into `data` and returns its registration number. Without
// `keepSeries` only the totals grow: the per-pass samples are left out.
inline std::uint64_t addPass(RegistryData& data, const ScenarioResult& pass,
                             bool keepSeries = true) {
  addCounters(data.totals, pass);
  if (keepSeries)
    data.scenarioTimesMs.push_back(static_cast<double>(pass.ResponseTime / 1'000'000));
  for (const auto& [name, nanos] : pass.Markers) {
    MarkerRecord& rec = data.markers[name];
    rec.pack.Count += 1;
    rec.pack.Duration += nanos;
    if (!keepSeries) continue;
    rec.samplesMs.push_back(static_cast<double>(nanos / 1'000'000));
    rec.passes.push_back(data.resId);
  }
  return ++data.resId;
}

}  // namespace kestrun::records
