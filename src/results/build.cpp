// The summary put together from the run's totals, recorders, series and settings.
#include "results/build.h"

namespace kestrun::results {

// Copies the run's figures into one Summary that the outputs read. Totals come from the registry,
// step rows pair the scenario's steps with the recorder's tallies, and markers join both sources
// by name. The load should have finished with the inputs, as they are read here without a lock.
Summary buildSummary(const SummaryInputs& in) {
  Summary s;
  s.version = in.version;
  s.settings = in.settings;
  s.startUnixMs = in.startUnixMs;
  s.endUnixMs = in.endUnixMs;
  s.elapsedSeconds = in.elapsedSeconds;
  s.interrupted = in.interrupted;
  if (in.timeline != nullptr) s.timeline = *in.timeline;

  const RegistryData& r = in.registry;
  const ScenarioResult& t = r.totals;
  // The pass count is the registry's `resId`, not a field of the totals, and the byte counts come
  // from the inputs.
  s.totals = Totals{.passes = r.resId,
                    .requests = t.Requests,
                    .networkFailed = t.NetworkFailed,
                    .success = t.Success,
                    .badFailed = t.BadFailed,
                    .stepBad = t.StepBad,
                    .stepOk = t.StepOk,
                    .responsesGet = t.ResponseGet,
                    .responsesPut = t.ResponsePut,
                    .responsesHtml = t.ResponseHtml,
                    .responsesBinary = t.ResponseBinary,
                    .responseTimeNs = t.ResponseTime,
                    .responseTimeGetNs = t.ResponseTimeGet,
                    .responseTimePostNs = t.ResponseTimePost,
                    .responseTimeHtmlNs = t.ResponseTimeHtml,
                    .responseTimeBinaryNs = t.ResponseTimeBinary,
                    .bytesRead = in.bytesRead,
                    .bytesWritten = in.bytesWritten};

  // Stands in when nothing was recorded, so the code below needs no null checks; with no tallies
  // the step loop adds no rows.
  static const Recorder none(0, {});
  const Recorder& recorded = in.recorded != nullptr ? *in.recorded : none;
  const auto& tallies = recorded.steps();
  // Steps and tallies match by position, so both must be in scenario order; the shorter list ends
  // the loop.
  for (std::size_t i = 0; i < in.steps.size() && i < tallies.size(); ++i) {
    StepRow row;
    row.index = static_cast<std::int64_t>(i);
    row.method = in.steps[i].method;
    row.url = in.steps[i].url;
    row.marker = in.steps[i].marker;
    row.recordedStatus = in.steps[i].recordedStatus;
    row.causes = tallies[i].causeCounts();
    // The rules are only of use to explain a variable that was not set, so other rows leave them
    // empty.
    if (row.causes.unset() != 0) row.rules = in.steps[i].rules;
    row.latency = tallies[i].latency;
    row.http2 = tallies[i].http2;
    s.steps.push_back(std::move(row));
  }
  s.http1Origins = in.http1Origins;

  for (const auto& [name, rec] : r.markers) {
    MarkerRow m;
    m.name = name;
    m.count = rec.pack.Count;
    m.durationNs = rec.pack.Duration;
    const auto& names = recorded.markerNames();
    // A marker the recorder does not know keeps a default latency but still gets its row.
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) m.latency = recorded.markers()[i];
    s.markers.push_back(std::move(m));

    // Filed under the same name as the row, which is how the PDF report finds a marker's samples.
    PassSeries::Marker& series = s.series.markers[name];
    series.pass = rec.passes;
    series.ms = rec.samplesMs;
  }
  s.whole = recorded.whole();
  s.passes = recorded.passes();

  // End times become whole milliseconds since the load's start, cut off: 2,500,900,000 ns after it
  // gives 2500.
  for (std::int64_t end : r.passEndNs)
    s.series.endMs.push_back((end - in.startSteadyNs) / 1'000'000);
  s.series.scenarioMs = r.scenarioTimesMs;
  return s;
}

}  // namespace kestrun::results
