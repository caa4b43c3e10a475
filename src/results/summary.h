// The run's summary as plain data: what the JSON summary file holds.
// results is the data of a run's outcome, linking no engine: the pass's record and the registry's
// data, the summary every output reads, the histograms, failure causes and series the load records
// into, thresholds and the merge of shards. The summary is written and read back without loss.
// Every count, sum and histogram here adds up across summaries (shards of one run); the figures
// derived from them (rates, averages, percentiles) are computed, not stored.
// May use: base, text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "results/causes.h"
#include "results/histogram.h"
#include "results/series.h"

namespace kestrun::results {

// 2 added the series over time (`series.intervals`); a reader takes 1 as well.
inline constexpr std::int64_t summarySchema = 2;

struct RunSettings {
  std::int64_t users = 0;
  std::int64_t testTimeSeconds = 0;  // below 1: every user runs the scenario once
  std::int64_t fadeInSeconds = 0;
  std::int64_t readTimeoutSeconds = 0;
  std::int64_t writeTimeoutSeconds = 0;
  bool breakOnError = false;
  std::string title;
  std::string author;        // of the scenario, for the PDF
  std::string organization;  // of the scenario, for the PDF
  std::string scenarioFile;
  std::string scenarioSha256;  // of the file's bytes, lowercase hex
  bool operator==(const RunSettings&) const = default;
};

// The counters and nanosecond sums of the console report, over every finished pass.
struct Totals {
  std::uint64_t passes = 0;
  std::uint64_t requests = 0;
  std::uint64_t networkFailed = 0;
  std::uint64_t success = 0;
  std::uint64_t badFailed = 0;
  std::uint64_t stepBad = 0;
  std::uint64_t stepOk = 0;
  std::int64_t responsesGet = 0;
  std::int64_t responsesPut = 0;
  std::int64_t responsesHtml = 0;
  std::int64_t responsesBinary = 0;
  std::int64_t responseTimeNs = 0;
  std::int64_t responseTimeGetNs = 0;
  std::int64_t responseTimePostNs = 0;
  std::int64_t responseTimeHtmlNs = 0;
  std::int64_t responseTimeBinaryNs = 0;
  std::uint64_t bytesRead = 0;
  std::uint64_t bytesWritten = 0;
  bool operator==(const Totals&) const = default;
};

// Each member of Totals with its name in the summary file, in the file's order: the writer,
// the reader and the merge all walk this one list. `f(name, pointer to member)`.
template <class F>
constexpr void forEachTotal(F&& f) {
  f("passes", &Totals::passes);
  f("requests", &Totals::requests);
  f("network_failed", &Totals::networkFailed);
  f("success", &Totals::success);
  f("bad_failed", &Totals::badFailed);
  f("step_bad", &Totals::stepBad);
  f("step_ok", &Totals::stepOk);
  f("responses_get", &Totals::responsesGet);
  f("responses_put", &Totals::responsesPut);
  f("responses_html", &Totals::responsesHtml);
  f("responses_binary", &Totals::responsesBinary);
  f("response_time_ns", &Totals::responseTimeNs);
  f("response_time_get_ns", &Totals::responseTimeGetNs);
  f("response_time_post_ns", &Totals::responseTimePostNs);
  f("response_time_html_ns", &Totals::responseTimeHtmlNs);
  f("response_time_binary_ns", &Totals::responseTimeBinaryNs);
  f("bytes_read", &Totals::bytesRead);
  f("bytes_written", &Totals::bytesWritten);
}
// A member added to Totals but not to the list fails here.
static_assert([] {
  std::size_t bytes = 0;
  forEachTotal([&](const char*, auto member) { bytes += sizeof(Totals{}.*member); });
  return bytes;
}() == sizeof(Totals));

// The console report's figures as numbers, with its arithmetic (whole ms, truncated).
struct ReportFigures {
  std::uint64_t successRate = 0;  // per second
  std::uint64_t readThroughput = 0;
  std::uint64_t writeThroughput = 0;
  std::int64_t scenarioTimeAvgMs = 0;
  std::int64_t responseTimeAvgMs = 0;
  std::int64_t responseTimeGetAvgMs = 0;
  std::int64_t responseTimePostAvgMs = 0;
  std::int64_t responseTimeHtmlAvgMs = 0;
  std::int64_t responseTimeBinaryAvgMs = 0;
};
ReportFigures reportFigures(const Totals& totals, double elapsedSeconds);

struct StepRow {
  std::int64_t index = 0;  // place in the scenario, from 0
  std::string method;
  std::string url;
  std::string marker;
  std::int64_t recordedStatus = 0;
  CauseCounts causes;
  Histogram latency;  // µs, every response (a failed probe's too)
  // When some pass did not send the step for a variable not set: the rules that set the
  // variables it uses ("csrf: entry 1 extract rule 1 (body xpath ...)").
  std::vector<std::string> rules;
  std::uint64_t http2 = 0;  // responses that came over HTTP/2

  std::uint64_t requests() const { return causes.requests(); }
  std::uint64_t failed() const { return causes.stepBad(static_cast<int>(recordedStatus)); }
  std::uint64_t ok() const { return requests() - failed(); }
  bool operator==(const StepRow&) const = default;
};

struct MarkerRow {
  std::string name;
  std::uint64_t count = 0;      // passes that recorded it
  std::int64_t durationNs = 0;  // the sum of their times
  Histogram latency;            // µs, one value per recording pass
  bool operator==(const MarkerRow&) const = default;
};

struct ThresholdVerdict {
  std::string expression;  // as given
  double value = 0;        // what the run measured, in the threshold's unit
  std::string unit;        // "ms", "%" or "steps"
  bool passed = true;
  bool operator==(const ThresholdVerdict&) const = default;
};

// Each finished pass, in registration order: what the specified charts are drawn from.
struct PassSeries {
  std::vector<std::int64_t> endMs;       // since the load's start
  std::vector<std::int64_t> scenarioMs;  // the pass's summed response time, whole ms
  struct Marker {
    std::vector<std::uint64_t> pass;  // indexes into the lists above
    std::vector<std::int64_t> ms;     // whole ms
    bool operator==(const Marker&) const = default;
  };
  std::map<std::string, Marker> markers;
  bool operator==(const PassSeries&) const = default;
};

// Filled by a sharded run: which part of the users this summary covers.
struct ShardInfo {
  std::int64_t index = 0;
  std::int64_t count = 1;
  std::string label;
  bool operator==(const ShardInfo&) const = default;
};

// Filled by a merge: how many shards the run had and how many summaries were added up.
struct MergeInfo {
  std::int64_t shards = 0;
  std::int64_t merged = 0;
  bool partial = false;  // shards were missing
  bool operator==(const MergeInfo&) const = default;
};

// Filled by an open-workload run: its schedule, the passes it could not start, and every
// response's time from when its step was due (beside `whole`, the time on the wire).
struct OpenWorkload {
  double rate = 0;            // passes started per second
  std::int64_t maxUsers = 0;  // passes running at once, at most
  std::uint64_t dropped = 0;  // due while that many ran, so not started
  Histogram corrected;        // µs
  bool operator==(const OpenWorkload&) const = default;
};

// What one data source gave the run's passes. Rows of the per-user and per-pass sources are
// split across shards, so their counts add up to the whole run's.
struct DataUse {
  std::string name;
  std::string file;
  std::string sha256;  // of the file's bytes, lowercase hex
  std::string mode;
  std::uint64_t rows = 0;   // in the file
  std::uint64_t taken = 0;  // passes that took a row
  std::uint64_t used = 0;   // distinct rows taken
  bool operator==(const DataUse&) const = default;
};

struct Summary {
  std::int64_t schema = summarySchema;
  std::string version;  // of the program that wrote it
  RunSettings settings;
  std::int64_t startUnixMs = 0;
  std::int64_t endUnixMs = 0;
  double elapsedSeconds = 0;  // as the report measures it
  bool interrupted = false;
  Totals totals;
  std::vector<StepRow> steps;
  std::vector<MarkerRow> markers;  // by name
  Histogram whole;                 // every response, µs
  Histogram passes;                // each pass's summed response time, µs
  std::vector<ThresholdVerdict> thresholds;
  PassSeries series;
  std::optional<ShardInfo> shard;
  std::optional<MergeInfo> merged;
  std::optional<OpenWorkload> open;
  std::vector<DataUse> data;           // by source name; written only when there are sources
  std::optional<TimeSeries> timeline;  // the results per interval, when recorded
  // Origins asked for HTTP/2 whose server offered only HTTP/1.1, sent that instead.
  std::vector<std::string> http1Origins;
  // What the request path's fast paths did, by name (naps taken, ...); a merge adds them up.
  std::map<std::string, std::uint64_t> diagnostics;
  bool operator==(const Summary&) const = default;
};

std::string writeSummary(const Summary& summary);
// A summary this program (or a later one of the same schema) wrote. Unknown members are
// ignored; a missing or mistyped one fails with a message naming it.
Result<Summary> readSummary(std::string_view text);

}  // namespace kestrun::results
