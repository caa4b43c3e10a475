// The summary written as JSON and read back, with the name of the first member that is wrong.
#include "results/summary.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <type_traits>

#include "results/json.h"

namespace kestrun::results {

namespace {

using json::Array;
using json::Object;
using json::Value;

// Microseconds as milliseconds with three decimals.
double ms3(double micros) {
  // Rounds to whole microseconds before dividing: 1234.6 becomes 1235 and then 1.235.
  return std::round(micros) / 1000.0;
}

// UTC, with the milliseconds taken from the remainder: 1500 gives 1970-01-01T00:00:01.500Z. For
// people reading the file; readSummary takes the times from the members in Unix milliseconds.
std::string isoTime(std::int64_t unixMs) {
  const std::time_t secs = static_cast<std::time_t>(unixMs / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(unixMs % 1000));
  return buf;
}

// The millisecond members are rounded for display. Fields::histogram rebuilds the histogram from
// `hdr`, `min_us`, `max_us` and `sum_us` alone, so those four must keep their names and units.
Value latencyRow(const Histogram& h) {
  return Object{
      {"count", h.count()},
      {"min_ms", ms3(static_cast<double>(h.min()))},
      {"mean_ms", ms3(h.mean())},
      {"p50_ms", ms3(static_cast<double>(h.percentile(50)))},
      {"p90_ms", ms3(static_cast<double>(h.percentile(90)))},
      {"p95_ms", ms3(static_cast<double>(h.percentile(95)))},
      {"p99_ms", ms3(static_cast<double>(h.percentile(99)))},
      {"max_ms", ms3(static_cast<double>(h.max()))},
      {"min_us", h.min()},
      {"max_us", h.max()},
      {"sum_us", h.sum()},
      {"hdr", encodeCompressed(h)},
  };
}

template <class T>
Array numbers(const std::vector<T>& list) {
  Array a;
  a.reserve(list.size());
  for (T x : list) a.emplace_back(x);
  return a;
}

// Rounds as ms3 does. An interpolated quantile of 100.4 µs is written as 0.1 ms.
double ms3us(double micros) {
  return std::round(micros) / 1000.0;
}

// An interval's buckets as [bucket, count, bucket, count, ...], the empty ones left out.
Array sparseBuckets(const SeriesLatency& l) {
  // Three values in bucket 36 and one in bucket 40 give [36, 3, 40, 1]. An interval without
  // latencies gives an empty list, which still holds its place in the column. Fields::buckets
  // reads the pairs back.
  Array a;
  for (std::size_t b = 0; b < seriesBucketCount; ++b)
    if (l[b] != 0) {
      a.emplace_back(static_cast<std::int64_t>(b));
      a.emplace_back(static_cast<std::int64_t>(l[b]));
    }
  return a;
}

// Exactly one value per entry and in the same order, so the position in the list is the interval.
template <class T, class F>
Array column(const std::vector<T>& list, F field) {
  Array a;
  a.reserve(list.size());
  for (const T& x : list) a.emplace_back(field(x));
  return a;
}

// One list per name that occurred: `of(interval)` is the array the names index.
template <class Names, class Of>
Object namedColumns(const std::vector<IntervalTally>& intervals, const Names& names, Of of) {
  Object out;
  for (std::size_t c = 0; c < names.size(); ++c) {
    // A name that is zero in every interval is left out, and the reader's zeroed arrays stand in
    // for it. A name that occurred once gets its full column, zeros included, so positions still
    // match the intervals.
    bool any = false;
    for (const IntervalTally& i : intervals) any = any || of(i)[c] != 0;
    if (any)
      out.emplace_back(std::string(names[c]), column(intervals, [&](const IntervalTally& i) {
                         return static_cast<std::int64_t>(of(i)[c]);
                       }));
  }
  return out;
}

// Written by column, one list per measure, instead of one object per interval, so the member names
// appear once and not for each interval.
Value timelineValue(const TimeSeries& t) {
  Object causes = namedColumns(
      t.intervals, causeNames, [](const IntervalTally& i) -> const auto& { return i.causes; });
  Object classes = namedColumns(
      t.intervals, statusClassNames,
      [](const IntervalTally& i) -> const auto& { return i.statusClasses; });
  // Derived from the latency buckets and not read back: readSummary restores the buckets, from
  // which the quantiles can be worked out again. An interval without latencies shows 0.
  auto quantile = [&](double q) {
    return column(t.intervals,
                  [q](const IntervalTally& i) { return ms3us(seriesQuantileUs(i.latency, q)); });
  };
  // Lets a reader of the file turn bucket indexes into times without knowing the bucket formula.
  // The list runs from 1 µs to 2^32 µs; readSummary ignores it.
  Array ends;
  for (std::size_t b = 0; b < seriesBucketCount; ++b) ends.emplace_back(seriesBucketEnd(b));
  Array steps;
  for (std::size_t s = 0; s < t.steps.size(); ++s) {
    Object step{
        {"index", static_cast<std::int64_t>(s)},
        {"requests",
         column(t.steps[s],
                [](const StepInterval& i) { return static_cast<std::int64_t>(i.requests); })},
        {"failed",
         column(t.steps[s],
                [](const StepInterval& i) { return static_cast<std::int64_t>(i.failed); })},
    };
    // Left out when the series keeps no buckets by step; readSummary takes the absence as that.
    if (s < t.stepLatency.size())
      step.emplace_back("latency", column(t.stepLatency[s], sparseBuckets));
    steps.emplace_back(std::move(step));
  }
  // Makes a column reader from a pointer to a member. The entry's type is left open so that the
  // same helper serves both the tallies and the samples.
  auto count = [](auto member) {
    return [member](const auto& i) { return static_cast<std::int64_t>(i.*member); };
  };
  return Object{
      {"interval_ms", t.intervalMs},
      {"origin_unix_ms", t.originUnixMs},
      {"requests", column(t.intervals, count(&IntervalTally::requests))},
      {"failed", column(t.intervals, count(&IntervalTally::failed))},
      {"causes", std::move(causes)},
      {"status_classes", std::move(classes)},
      {"passes_started", column(t.intervals, count(&IntervalTally::passesStarted))},
      {"passes_ended", column(t.intervals, count(&IntervalTally::passesEnded))},
      {"users", column(t.samples, count(&IntervalSample::users))},
      {"bytes_read", column(t.samples, count(&IntervalSample::bytesRead))},
      {"bytes_written", column(t.samples, count(&IntervalSample::bytesWritten))},
      {"p50_ms", quantile(0.50)},
      {"p90_ms", quantile(0.90)},
      {"p99_ms", quantile(0.99)},
      {"bucket_ends_us", std::move(ends)},
      {"latency",
       column(t.intervals, [](const IntervalTally& i) { return sparseBuckets(i.latency); })},
      {"steps", std::move(steps)},
  };
}

// Reading: each accessor notes the first member that is missing or of the wrong kind.
class Fields {
 public:
  // Keeps a reference to the caller's text, which must start empty and outlive this object: empty
  // means that nothing has failed so far. Reading goes on after a failure, so callers check once
  // at the end instead of after each member.
  explicit Fields(std::string& error) : error_(error) {}

  // For members that must be there. Optional ones are looked up with find() first, so that their
  // absence is no error.
  const Value* member(const Value& in, std::string_view key, std::string_view where) {
    const Value* v = in.find(key);
    if (v == nullptr) fail(where, key, "missing");
    return v;
  }
  // On failure `out` keeps the value it had, as in the readers for numbers, booleans and texts
  // below.
  void integer(const Value& in, std::string_view key, std::string_view where, std::int64_t& out) {
    if (const Value* v = member(in, key, where)) {
      if (auto i = v->integer())
        out = *i;
      else
        fail(where, key, "not an integer");
    }
  }
  void unsignedInt(const Value& in, std::string_view key, std::string_view where,
                   std::uint64_t& out) {
    // Starting at 0 means a missing member sets `out` to 0 and does not also report it as
    // negative. A negative value is still converted, but by then the error is noted and
    // readSummary returns a failure.
    std::int64_t i = 0;
    integer(in, key, where, i);
    if (i < 0) fail(where, key, "negative");
    out = static_cast<std::uint64_t>(i);
  }
  void number(const Value& in, std::string_view key, std::string_view where, double& out) {
    if (const Value* v = member(in, key, where)) {
      if (auto d = v->number())
        out = *d;
      else
        fail(where, key, "not a number");
    }
  }
  void boolean(const Value& in, std::string_view key, std::string_view where, bool& out) {
    if (const Value* v = member(in, key, where)) {
      if (auto b = v->boolean())
        out = *b;
      else
        fail(where, key, "not a boolean");
    }
  }
  void text(const Value& in, std::string_view key, std::string_view where, std::string& out) {
    if (const Value* v = member(in, key, where)) {
      if (const std::string* s = v->string())
        out = *s;
      else
        fail(where, key, "not a text");
    }
  }
  // Null for a missing member as well as for one of another kind, so a result that is not null can
  // be used without a further check. It points into the parsed document and lives no longer than
  // that.
  const Object* object(const Value& in, std::string_view key, std::string_view where) {
    const Value* v = member(in, key, where);
    if (v != nullptr && v->object() == nullptr) fail(where, key, "not an object");
    return v ? v->object() : nullptr;
  }
  const Array* array(const Value& in, std::string_view key, std::string_view where) {
    const Value* v = member(in, key, where);
    if (v != nullptr && v->array() == nullptr) fail(where, key, "not a list");
    return v ? v->array() : nullptr;
  }
  template <class T>
  void list(const Value& in, std::string_view key, std::string_view where, std::vector<T>& out) {
    const Array* a = array(in, key, where);
    if (a == nullptr) return;
    // Appends, so `out` should be empty on entry. Whether negative values are accepted depends on
    // the element type: a signed list takes them, an unsigned one fails at the first.
    for (const Value& e : *a) {
      auto i = e.integer();
      if (!i || (std::is_unsigned_v<T> && *i < 0)) return fail(where, key, "not integers");
      out.push_back(static_cast<T>(*i));
    }
  }
  void histogram(const Value& in, std::string_view key, std::string_view where, Histogram& out) {
    const Value* row = member(in, key, where);
    if (row == nullptr) return;
    // The path grows with the nesting, so a fault in the histogram of all responses is reported as
    // "summary.whole.hdr: missing".
    const std::string at = std::string(where) + "." + std::string(key);
    std::string hdr;
    std::int64_t min = 0, max = 0;
    std::uint64_t sum = 0;
    text(*row, "hdr", at, hdr);
    integer(*row, "min_us", at, min);
    integer(*row, "max_us", at, max);
    unsignedInt(*row, "sum_us", at, sum);
    // Any earlier failure ends it here, even one in an unrelated member: the values just read may
    // be defaults, and the summary will be refused anyway.
    if (!error_.empty()) return;
    auto h = decodeCompressed(hdr);
    if (!h) return fail(at, "hdr", h.error().text);
    out = std::move(*h);
    // Puts the exact extremes and sum from the row in place of what the decoded buckets give. An
    // empty histogram has none to set and stays as decoded.
    if (out.count() != 0) out.setExtremes(min, max, sum);
  }
  void fail(std::string_view where, std::string_view key, std::string_view why) {
    // Keeps the first failure, which later ones may merely follow from. The text reads like
    // "settings.users: not an integer".
    if (error_.empty())
      error_ = std::string(where) + "." + std::string(key) + ": " + std::string(why);
  }
  bool ok() const { return error_.empty(); }

  // A list of counts into `field` of each of `out`'s entries (grown to the list's length).
  template <class T, class M>
  void counts(const Value& in, std::string_view key, std::string_view where, std::vector<T>& out,
              M T::*field) {
    // Read as unsigned whatever the field's type, so a negative count is refused even for the
    // signed users.
    std::vector<std::uint64_t> list;
    this->list(in, key, where, list);
    // Grows but never shrinks the entries, as each measure is read in its own call: a list shorter
    // than an earlier one leaves the remaining entries at their defaults.
    if (out.size() < list.size()) out.resize(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) out[i].*field = static_cast<M>(list[i]);
  }
  // An object of name to a list of counts per interval, into `of(interval)[index(name)]`.
  template <class Index, class Of>
  void namedColumns(const Value& in, std::string_view key, const std::string& where,
                    std::vector<IntervalTally>& out, Index index, Of of) {
    const Object* named = object(in, key, where);
    if (named == nullptr) return;
    const std::string at = where + "." + std::string(key);
    for (const auto& [name, list] : *named) {
      // `index` gives the place in the interval's array, or nothing for a name this program does
      // not know. Such a name is an error, so its counts are not dropped silently.
      const auto slot = index(name);
      const Array* n = list.array();
      if (!slot || n == nullptr) {
        fail(at, name, "not a list of counts");
        continue;
      }
      if (out.size() < n->size()) out.resize(n->size());
      for (std::size_t i = 0; i < n->size(); ++i) {
        auto c = (*n)[i].integer();
        // The counts before the bad one are already stored, which does not matter because the
        // noted error refuses the whole summary.
        if (!c || *c < 0) return fail(at, name, "not a list of counts");
        of(out[i])[*slot] = static_cast<std::uint32_t>(*c);
      }
    }
  }
  void buckets(const Value& v, std::string_view where, SeriesLatency& out) {
    const Array* a = v.array();
    // The list alternates bucket and count, so an odd length means that half a pair is missing.
    if (a == nullptr || a->size() % 2 != 0) return fail(where, "latency", "not bucket pairs");
    for (std::size_t k = 0; k + 1 < a->size(); k += 2) {
      auto b = (*a)[k].integer();
      auto n = (*a)[k + 1].integer();
      // The bucket comes from the file and indexes a fixed array, so its range is checked before
      // it is used. A bucket listed twice keeps the later count, as the line below assigns and
      // does not add.
      if (!b || !n || *b < 0 || *b >= static_cast<std::int64_t>(seriesBucketCount) || *n < 0)
        return fail(where, "latency", "not bucket pairs");
      out[static_cast<std::size_t>(*b)] = static_cast<std::uint32_t>(*n);
    }
  }
  void bucketList(const Value& in, std::string_view where, std::vector<SeriesLatency>& out) {
    const Array* a = array(in, "latency", where);
    if (a == nullptr) return;
    // One entry per interval, by position. The list grows to fit, and an empty pair list leaves
    // its interval's buckets as they were.
    if (out.size() < a->size()) out.resize(a->size());
    for (std::size_t i = 0; i < a->size(); ++i) buckets((*a)[i], where, out[i]);
  }

 private:
  std::string& error_;
};

}  // namespace

// Works out the report's rates per second and its averages in whole milliseconds from the totals.
// The writer calls this each time, so the figures follow from the totals and need not be read
// back.
ReportFigures reportFigures(const Totals& t, double elapsed) {
  ReportFigures f;
  auto rate = [&](std::uint64_t n) {
    const double r = static_cast<double>(n) / elapsed;
    // With an elapsed time of 0 the division gives infinity or NaN, and both fail this test and
    // become 0. The upper limit lies just below 2^64, so the conversion always fits. Fractions are
    // cut off: 100 in 3 s is 33.
    return r >= 0 && r < 1.8e19 ? static_cast<std::uint64_t>(r) : 0;
  };
  // Divides by the count before turning nanoseconds into milliseconds, and both divisions cut off:
  // 7,000,000 ns over 2 is 3,500,000 ns and then 3 ms. A count of 0 gives 0.
  auto avg = [](std::int64_t sum, std::int64_t n) { return n > 0 ? sum / n / 1'000'000 : 0; };
  f.successRate = rate(t.success);
  f.readThroughput = rate(t.bytesRead);
  f.writeThroughput = rate(t.bytesWritten);
  // The same summed response time is divided twice: here by the passes, below by the requests that
  // did not fail in the network. Two passes of three responses each, 600 ms in all, give 300 ms
  // and 100 ms.
  f.scenarioTimeAvgMs = avg(t.responseTimeNs, static_cast<std::int64_t>(t.passes));
  f.responseTimeAvgMs =
      avg(t.responseTimeNs, static_cast<std::int64_t>(t.requests - t.networkFailed));
  f.responseTimeGetAvgMs = avg(t.responseTimeGetNs, t.responsesGet);
  f.responseTimePostAvgMs = avg(t.responseTimePostNs, t.responsesPut);
  f.responseTimeHtmlAvgMs = avg(t.responseTimeHtmlNs, t.responsesHtml);
  f.responseTimeBinaryAvgMs = avg(t.responseTimeBinaryNs, t.responsesBinary);
  return f;
}

// Builds the lists first, then the root object, whose optional parts are appended just when the
// run has them. A member added here needs its counterpart in readSummary, and must be optional
// there if files without it are still to be read.
std::string writeSummary(const Summary& s) {
  const RunSettings& rs = s.settings;
  const Totals& t = s.totals;
  const ReportFigures f = reportFigures(t, s.elapsedSeconds);

  // Whole milliseconds per marker, cut off twice: 7,900,000 ns over 2 is 7 ms and then 3. This
  // order differs from the averages in reportFigures, which divide by the count first. A marker
  // that never occurred shows 0.
  Object markerAverages;
  for (const MarkerRow& m : s.markers)
    markerAverages.emplace_back(
        m.name, m.count ? m.durationNs / 1'000'000 / static_cast<std::int64_t>(m.count) : 0);

  Array steps;
  for (const StepRow& r : s.steps) {
    // Just the causes that occurred are listed. Status codes become member names and so have to be
    // texts, such as "200"; readSummary parses them back into numbers.
    Object causes, statuses;
    for (std::size_t i = 0; i < causeCount; ++i)
      if (r.causes.byCause[i] != 0)
        causes.emplace_back(std::string(causeNames[i]), r.causes.byCause[i]);
    for (const auto& [code, n] : r.causes.byStatus) statuses.emplace_back(std::to_string(code), n);
    Object step{
        {"index", r.index},
        {"method", r.method},
        {"url", r.url},
        {"marker", r.marker},
        {"recorded_status", r.recordedStatus},
        {"count", r.requests()},
        {"ok", r.ok()},
        {"failed", r.failed()},
        {"statuses", std::move(statuses)},
        {"causes", std::move(causes)},
        {"latency", latencyRow(r.latency)},
    };
    // Left out when there are none, and readSummary accepts a step without it.
    if (!r.rules.empty()) {
      Array rules;
      for (const std::string& rule : r.rules) rules.emplace_back(rule);
      step.emplace_back("unset_rules", std::move(rules));
    }
    // Only a run that used HTTP/2 says so: the others' files stay as they were.
    if (r.http2 > 0) step.emplace_back("http2_responses", r.http2);
    steps.emplace_back(std::move(step));
  }

  Array markers;
  for (const MarkerRow& m : s.markers)
    markers.emplace_back(Object{
        {"name", m.name},
        {"count", m.count},
        {"duration_ns", m.durationNs},
        {"latency", latencyRow(m.latency)},
    });

  Array thresholds;
  for (const ThresholdVerdict& v : s.thresholds)
    thresholds.emplace_back(Object{
        {"expression", v.expression},
        {"value", v.value},
        {"unit", v.unit},
        {"passed", v.passed},
    });

  Object seriesMarkers;
  for (const auto& [name, m] : s.series.markers)
    seriesMarkers.emplace_back(name, Object{{"pass", numbers(m.pass)}, {"ms", numbers(m.ms)}});

  // These members are written for every run, and all but the two formatted times are required when
  // reading.
  Object root{
      {"schema", s.schema},
      {"version", s.version},
      {"settings",
       Object{
           {"users", rs.users},
           {"test_time_s", rs.testTimeSeconds},
           {"fade_in_s", rs.fadeInSeconds},
           {"read_timeout_s", rs.readTimeoutSeconds},
           {"write_timeout_s", rs.writeTimeoutSeconds},
           {"break_on_error", rs.breakOnError},
           {"title", rs.title},
           {"author", rs.author},
           {"organization", rs.organization},
           {"scenario_file", rs.scenarioFile},
           {"scenario_sha256", rs.scenarioSha256},
       }},
      {"start", isoTime(s.startUnixMs)},
      {"end", isoTime(s.endUnixMs)},
      {"start_unix_ms", s.startUnixMs},
      {"end_unix_ms", s.endUnixMs},
      {"elapsed_s", s.elapsedSeconds},
      {"interrupted", s.interrupted},
  };
  if (s.shard)
    root.emplace_back(
        "shard",
        Object{{"index", s.shard->index}, {"count", s.shard->count}, {"label", s.shard->label}});
  if (s.merged) {
    // The counts go into an object of their own but `partial` goes beside it on the root, where
    // readSummary looks for it once it has found `merged`.
    root.emplace_back("merged",
                      Object{{"shards", s.merged->shards}, {"summaries", s.merged->merged}});
    root.emplace_back("partial", s.merged->partial);
  }
  if (s.open)
    root.emplace_back("open", Object{{"rate", s.open->rate},
                                     {"max_users", s.open->maxUsers},
                                     {"dropped", s.open->dropped},
                                     {"corrected", latencyRow(s.open->corrected)}});
  if (!s.data.empty()) {
    Array sources;
    for (const DataUse& d : s.data)
      sources.emplace_back(Object{{"name", d.name},
                                  {"file", d.file},
                                  {"sha256", d.sha256},
                                  {"mode", d.mode},
                                  {"rows", d.rows},
                                  {"taken", d.taken},
                                  {"used", d.used}});
    root.emplace_back("data", std::move(sources));
  }
  if (!s.http1Origins.empty()) {
    Array origins;
    for (const std::string& o : s.http1Origins) origins.emplace_back(o);
    root.emplace_back("http1_origins", std::move(origins));
  }
  // For those who read the file: nothing in this object is read back. The figures come from the
  // totals, the settings and the markers, which are stored in their own members.
  root.emplace_back("report", Object{
                                  {"vusers", rs.users},
                                  {"requests", t.requests},
                                  {"network_failed", t.networkFailed},
                                  {"ok_2xx", t.success},
                                  {"non_2xx", t.badFailed},
                                  {"step_failed", t.stepBad},
                                  {"step_ok", t.stepOk},
                                  {"success_rate_per_s", f.successRate},
                                  {"read_bytes_per_s", f.readThroughput},
                                  {"write_bytes_per_s", f.writeThroughput},
                                  {"scenario_time_avg_ms", f.scenarioTimeAvgMs},
                                  {"response_time_avg_ms", f.responseTimeAvgMs},
                                  {"get_avg_ms", f.responseTimeGetAvgMs},
                                  {"post_avg_ms", f.responseTimePostAvgMs},
                                  {"html_avg_ms", f.responseTimeHtmlAvgMs},
                                  {"binary_avg_ms", f.responseTimeBinaryAvgMs},
                                  {"total_time_s", s.elapsedSeconds},
                                  {"markers", std::move(markerAverages)},
                              });
  Object totals;
  // Writing and reading both go through forEachTotal, so the names cannot drift apart. The reader
  // requires each of them: a total added there makes files without it fail as "missing".
  forEachTotal([&](const char* name, auto member) { totals.emplace_back(name, t.*member); });
  root.emplace_back("totals", std::move(totals));
  root.emplace_back("whole", latencyRow(s.whole));
  root.emplace_back("scenario_time", latencyRow(s.passes));
  root.emplace_back("steps", std::move(steps));
  root.emplace_back("markers", std::move(markers));
  root.emplace_back("thresholds", std::move(thresholds));
  Object series{{"end_ms", numbers(s.series.endMs)},
                {"scenario_ms", numbers(s.series.scenarioMs)},
                {"markers", std::move(seriesMarkers)}};
  // Left out without a timeline, and the summary read back then has none either.
  if (s.timeline) series.emplace_back("intervals", timelineValue(*s.timeline));
  root.emplace_back("series", std::move(series));
  if (!s.diagnostics.empty()) {
    Object diagnostics;
    for (const auto& [name, n] : s.diagnostics) diagnostics.emplace_back(name, n);
    root.emplace_back("diagnostics", std::move(diagnostics));
  }
  return json::write(Value(std::move(root)));
}

// Reads each part into `s` whether or not an earlier one failed, and decides at the end. The
// exceptions are a text that does not parse, a root that is no object and a schema out of range,
// which return at once.
Result<Summary> readSummary(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return parsed.error();
  const Value& root = *parsed;
  // A text such as [1] is valid JSON but has no members to look up.
  if (root.object() == nullptr) return Failure::wrong("summary JSON: not an object");
  std::string error;
  Fields in(error);
  Summary s;
  in.integer(root, "schema", "summary", s.schema);
  // Checked before anything else is read, so that a file with a schema above the known ones is
  // reported as such and not by the first member that happens to differ. If the number itself
  // could not be read, that error stands.
  if (in.ok() && (s.schema < 1 || s.schema > summarySchema))
    return Failure::wrong("summary JSON: schema " + std::to_string(s.schema) + " is not 1 to " +
                          std::to_string(summarySchema));
  // From here on the summary has the current form, so writing it again states the current schema,
  // whichever one the file had.
  s.schema = summarySchema;
  in.text(root, "version", "summary", s.version);
  // The check also ensures that find() below does not return null before it is dereferenced.
  // Totals and series are read in the same way.
  if (in.object(root, "settings", "summary")) {
    const Value& v = *root.find("settings");
    RunSettings& rs = s.settings;
    in.integer(v, "users", "settings", rs.users);
    in.integer(v, "test_time_s", "settings", rs.testTimeSeconds);
    in.integer(v, "fade_in_s", "settings", rs.fadeInSeconds);
    in.integer(v, "read_timeout_s", "settings", rs.readTimeoutSeconds);
    in.integer(v, "write_timeout_s", "settings", rs.writeTimeoutSeconds);
    in.boolean(v, "break_on_error", "settings", rs.breakOnError);
    in.text(v, "title", "settings", rs.title);
    in.text(v, "author", "settings", rs.author);
    in.text(v, "organization", "settings", rs.organization);
    in.text(v, "scenario_file", "settings", rs.scenarioFile);
    in.text(v, "scenario_sha256", "settings", rs.scenarioSha256);
  }
  in.integer(root, "start_unix_ms", "summary", s.startUnixMs);
  in.integer(root, "end_unix_ms", "summary", s.endUnixMs);
  in.number(root, "elapsed_s", "summary", s.elapsedSeconds);
  in.boolean(root, "interrupted", "summary", s.interrupted);
  // Absent for a run that was no shard, hence find() and not a required member. Once it is there,
  // its own members are all required.
  if (const Value* shard = root.find("shard")) {
    ShardInfo info;
    in.integer(*shard, "index", "shard", info.index);
    in.integer(*shard, "count", "shard", info.count);
    in.text(*shard, "label", "shard", info.label);
    s.shard = info;
  }
  if (const Value* merged = root.find("merged")) {
    MergeInfo info;
    in.integer(*merged, "shards", "merged", info.shards);
    in.integer(*merged, "summaries", "merged", info.merged);
    // Taken from the root and not from `merged`, as writeSummary puts it there. It is required
    // just when `merged` exists.
    in.boolean(root, "partial", "summary", info.partial);
    s.merged = info;
  }
  if (const Value* origins = root.find("http1_origins")) {
    const Array* list = origins->array();
    // The null test in the condition skips the loop when the member is not a list; that case is
    // reported after it.
    for (std::size_t i = 0; list != nullptr && i < list->size(); ++i) {
      if (const std::string* o = (*list)[i].string())
        s.http1Origins.push_back(*o);
      else
        in.fail("summary", "http1_origins", "not texts");
    }
    if (list == nullptr) in.fail("summary", "http1_origins", "not a list");
  }
  if (const Value* open = root.find("open")) {
    OpenWorkload o;
    in.number(*open, "rate", "open", o.rate);
    in.integer(*open, "max_users", "open", o.maxUsers);
    in.unsignedInt(*open, "dropped", "open", o.dropped);
    in.histogram(*open, "corrected", "open", o.corrected);
    s.open = std::move(o);
  }
  // find() makes the member optional, and in.array() then reports one that is there but is not a
  // list.
  if (root.find("data") != nullptr) {
    if (const Array* sources = in.array(root, "data", "summary")) {
      for (const Value& v : *sources) {
        DataUse d;
        // The number of entries read so far is the index of this one. It stays right because an
        // entry is appended even when one of its members failed.
        const std::string at = "data[" + std::to_string(s.data.size()) + "]";
        in.text(v, "name", at, d.name);
        in.text(v, "file", at, d.file);
        in.text(v, "sha256", at, d.sha256);
        in.text(v, "mode", at, d.mode);
        in.unsignedInt(v, "rows", at, d.rows);
        in.unsignedInt(v, "taken", at, d.taken);
        in.unsignedInt(v, "used", at, d.used);
        s.data.push_back(std::move(d));
      }
    }
  }
  // Names are free here, so each one in the file gets an entry. A member that is not an object is
  // passed over without an error.
  if (const Value* d = root.find("diagnostics"); d != nullptr && d->object() != nullptr)
    for (const auto& [name, v] : *d->object())
      in.unsignedInt(*d, name, "diagnostics", s.diagnostics[name]);
  if (in.object(root, "totals", "summary")) {
    const Value& v = *root.find("totals");
    Totals& t = s.totals;
    forEachTotal([&](const char* name, auto member) {
      // The type of the total picks the reader, so negative values are refused for unsigned totals
      // and accepted for signed ones.
      if constexpr (std::is_unsigned_v<std::remove_reference_t<decltype(t.*member)>>)
        in.unsignedInt(v, name, "totals", t.*member);
      else
        in.integer(v, name, "totals", t.*member);
    });
  }
  in.histogram(root, "whole", "summary", s.whole);
  in.histogram(root, "scenario_time", "summary", s.passes);
  if (const Array* steps = in.array(root, "steps", "summary")) {
    for (const Value& v : *steps) {
      StepRow r;
      const std::string at = "steps[" + std::to_string(s.steps.size()) + "]";
      in.integer(v, "index", at, r.index);
      in.text(v, "method", at, r.method);
      in.text(v, "url", at, r.url);
      in.text(v, "marker", at, r.marker);
      in.integer(v, "recorded_status", at, r.recordedStatus);
      if (const Object* statuses = in.object(v, "statuses", at)) {
        for (const auto& [code, n] : *statuses) {
          auto count = n.integer();
          int c = 0;
          auto [p, ec] = std::from_chars(code.data(), code.data() + code.size(), c);
          // The whole name must be a number: for "200x" parsing stops at the x, before the end,
          // and an empty name yields an error code. Both are refused, so no count lands under a
          // wrong status.
          if (!count || *count < 0 || ec != std::errc() || p != code.data() + code.size())
            in.fail(at + ".statuses", code, "not a status count");
          else
            r.causes.byStatus[c] = static_cast<std::uint64_t>(*count);
        }
      }
      if (const Object* causes = in.object(v, "causes", at)) {
        for (const auto& [name, n] : *causes) {
          auto cause = causeByName(name);
          auto count = n.integer();
          // A cause unknown to this program is an error. Skipping it would leave the step's counts
          // short of what the file holds.
          if (!cause || !count || *count < 0)
            in.fail(at + ".causes", name, "not a cause count");
          else
            r.causes.byCause[static_cast<std::size_t>(*cause)] = static_cast<std::uint64_t>(*count);
        }
      }
      in.histogram(v, "latency", at, r.latency);
      if (v.find("unset_rules") != nullptr)
        if (const Array* rules = in.array(v, "unset_rules", at))
          for (const Value& rule : *rules) {
            if (const std::string* text = rule.string())
              r.rules.push_back(*text);
            else
              in.fail(at, "unset_rules", "not texts");
          }
      // Without the member the count keeps its default, in line with writeSummary, which leaves
      // out a 0.
      if (v.find("http2_responses") != nullptr) in.unsignedInt(v, "http2_responses", at, r.http2);
      s.steps.push_back(std::move(r));
    }
  }
  if (const Array* markers = in.array(root, "markers", "summary")) {
    for (const Value& v : *markers) {
      MarkerRow m;
      const std::string at = "markers[" + std::to_string(s.markers.size()) + "]";
      in.text(v, "name", at, m.name);
      in.unsignedInt(v, "count", at, m.count);
      in.integer(v, "duration_ns", at, m.durationNs);
      in.histogram(v, "latency", at, m.latency);
      s.markers.push_back(std::move(m));
    }
  }
  if (const Array* thresholds = in.array(root, "thresholds", "summary")) {
    for (const Value& v : *thresholds) {
      ThresholdVerdict t;
      const std::string at = "thresholds[" + std::to_string(s.thresholds.size()) + "]";
      in.text(v, "expression", at, t.expression);
      in.number(v, "value", at, t.value);
      in.text(v, "unit", at, t.unit);
      in.boolean(v, "passed", at, t.passed);
      s.thresholds.push_back(std::move(t));
    }
  }
  if (in.object(root, "series", "summary")) {
    const Value& v = *root.find("series");
    in.list(v, "end_ms", "series", s.series.endMs);
    in.list(v, "scenario_ms", "series", s.series.scenarioMs);
    if (const Object* ms = in.object(v, "markers", "series")) {
      for (const auto& [name, m] : *ms) {
        // Creates the marker's entry even if its lists turn out to be empty or wrong.
        PassSeries::Marker& out = s.series.markers[name];
        in.list(m, "pass", "series.markers." + name, out.pass);
        in.list(m, "ms", "series.markers." + name, out.ms);
      }
    }
    // Optional: without it the summary has no timeline, which differs from a timeline with no
    // intervals.
    if (const Value* iv = v.find("intervals")) {
      TimeSeries t;
      const std::string at = "series.intervals";
      in.integer(*iv, "interval_ms", at, t.intervalMs);
      in.integer(*iv, "origin_unix_ms", at, t.originUnixMs);
      // Each call fills one field of the same entries and lengthens the list where needed, so the
      // order of these calls does not matter.
      in.counts(*iv, "requests", at, t.intervals, &IntervalTally::requests);
      in.counts(*iv, "failed", at, t.intervals, &IntervalTally::failed);
      in.counts(*iv, "passes_started", at, t.intervals, &IntervalTally::passesStarted);
      in.counts(*iv, "passes_ended", at, t.intervals, &IntervalTally::passesEnded);
      in.counts(*iv, "users", at, t.samples, &IntervalSample::users);
      in.counts(*iv, "bytes_read", at, t.samples, &IntervalSample::bytesRead);
      in.counts(*iv, "bytes_written", at, t.samples, &IntervalSample::bytesWritten);
      in.namedColumns(
          *iv, "causes", at, t.intervals,
          [](std::string_view name) -> std::optional<std::size_t> {
            auto c = causeByName(name);
            return c ? std::optional<std::size_t>(static_cast<std::size_t>(*c)) : std::nullopt;
          },
          [](IntervalTally & i) -> auto& { return i.causes; });
      // A file without the classes is accepted, and they then stay 0 in each interval.
      if (iv->find("status_classes") != nullptr)
        in.namedColumns(
            *iv, "status_classes", at, t.intervals,
            [](std::string_view name) -> std::optional<std::size_t> {
              for (std::size_t c = 0; c < statusClassNames.size(); ++c)
                if (statusClassNames[c] == name) return c;
              return std::nullopt;
            },
            [](IntervalTally & i) -> auto& { return i.statusClasses; });
      // The buckets are one field of a tally, while bucketList fills a plain list of them, so they
      // are read apart and copied in.
      std::vector<SeriesLatency> latency;
      in.bucketList(*iv, at, latency);
      if (latency.size() > t.intervals.size()) t.intervals.resize(latency.size());
      for (std::size_t i = 0; i < latency.size(); ++i) t.intervals[i].latency = latency[i];
      if (const Array* steps = in.array(*iv, "steps", at)) {
        for (const Value& sv : *steps) {
          // Built before the step is appended, so that its index starts at 0.
          const std::string sat = at + ".steps[" + std::to_string(t.steps.size()) + "]";
          t.steps.emplace_back();
          in.counts(sv, "requests", sat, t.steps.back(), &StepInterval::requests);
          in.counts(sv, "failed", sat, t.steps.back(), &StepInterval::failed);
          if (sv.find("latency") != nullptr) {
            t.stepLatency.emplace_back();
            in.bucketList(sv, sat, t.stepLatency.back());
          }
        }
      }
      // The buckets are found by step index, so they must exist for every step or for none. If
      // just steps 0 and 2 of three had them, those of step 2 would sit at index 1.
      if (t.stepLatency.size() != t.steps.size()) t.stepLatency.clear();
      // Evens out lists of different lengths, since size() looks at the intervals alone and other
      // code indexes the rest by it. The longer of tallies and samples wins, so neither is cut;
      // the steps' rows are padded or cut to match.
      t.resize(std::max(t.intervals.size(), t.samples.size()));
      s.timeline = std::move(t);
    }
  }
  // The one place where failures noted along the way take effect; without it a half-read summary
  // would be returned.
  if (!in.ok()) return Failure::wrong("summary JSON: " + error);
  return s;
}

}  // namespace kestrun::results
