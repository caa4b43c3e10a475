// A summary's histograms, totals and times checked against each other, and sums that fit.
#include "results/consistency.h"

#include <cmath>
#include <limits>
#include <map>
#include <type_traits>

namespace kestrun::results {
namespace {

// Later than any run: start and end times beyond it are no clock's.
constexpr std::int64_t latestUnixMs = std::int64_t{1} << 45;  // the year 3084

// Gives the first fault found, or an empty string for a consistent histogram. The order of checks
// matters: the extremes are compared with buckets only once the counts are known to add up and not
// to be all zero.
std::string histogramFault(const Histogram& h) {
  std::uint64_t total = 0;
  // countsLength is one past the last slot, so it marks that no filled slot has been seen yet.
  std::size_t first = Histogram::countsLength, last = 0;
  for (std::size_t i = 0; i < Histogram::countsLength; ++i) {
    const std::uint64_t n = h.countAt(i);
    if (n == 0) continue;
    // A wrapped total could equal the stated count by accident, so overflow is a fault of its own.
    if (__builtin_add_overflow(total, n, &total)) return "bucket counts overflow";
    if (first == Histogram::countsLength) first = i;
    last = i;
  }
  if (total != h.count()) return "bucket counts do not add up to the count";
  if (total == 0) return {};
  const std::int64_t min = h.min(), max = h.max();
  // The range is checked before indexOf, which clamps: a min of -5 would land in slot 0 just as 0
  // does and go unnoticed below.
  if (min < 0 || max < min || max > Histogram::highestValue)
    return "min_us " + std::to_string(min) + " and max_us " + std::to_string(max) +
           " are no extremes";
  // The extremes are exact values while slots are ranges, so it is their slots that must match the
  // first and last filled ones.
  if (Histogram::indexOf(min) != first || Histogram::indexOf(max) != last)
    return "min_us " + std::to_string(min) + " or max_us " + std::to_string(max) +
           " outside the buckets";
  using Wide = unsigned __int128;
  // An hour in microseconds times a 64-bit count can pass 64 bits, so the products are taken in
  // 128.
  const Wide sum = h.sum();
  // With 2 values between 10 and 20 the sum must lie from 20 to 40.
  if (sum < Wide(static_cast<std::uint64_t>(min)) * total ||
      sum > Wide(static_cast<std::uint64_t>(max)) * total)
    return "sum_us " + std::to_string(h.sum()) + " outside count times the extremes";
  return {};
}

// The first inconsistent one of the summary's histograms, as "where: why".
std::string histogramsFault(const Summary& s) {
  // Holds pointers into the summary, so no histogram is copied; the list must not outlive s.
  std::vector<std::pair<std::string, const Histogram*>> all = {{"whole", &s.whole},
                                                               {"scenario_time", &s.passes}};
  for (std::size_t i = 0; i < s.steps.size(); ++i)
    all.emplace_back("steps[" + std::to_string(i) + "].latency", &s.steps[i].latency);
  for (std::size_t i = 0; i < s.markers.size(); ++i)
    all.emplace_back("markers[" + std::to_string(i) + "].latency", &s.markers[i].latency);
  if (s.open) all.emplace_back("open.corrected", &s.open->corrected);
  for (const auto& [where, h] : all)
    if (std::string why = histogramFault(*h); !why.empty()) return where + ": " + why;
  return {};
}

// Signs are checked first because the later checks cast signed totals to unsigned, where a
// negative one would look huge. Each check then leans on those before it.
std::string totalsFault(const Totals& t) {
  std::string fault;
  // The visitor cannot stop the walk, so later members are skipped once a fault is set. Unsigned
  // members drop out at compile time.
  forEachTotal([&](const char* name, auto member) {
    if constexpr (std::is_signed_v<std::remove_reference_t<decltype(t.*member)>>)
      if (fault.empty() && t.*member < 0)
        fault = std::string("totals.") + name + " " + std::to_string(t.*member) + " is negative";
  });
  if (!fault.empty()) return fault;
  auto n = [](std::uint64_t v) { return std::to_string(v); };
  std::uint64_t steps = 0, outcomes = 0, answered = 0;
  if (__builtin_add_overflow(t.stepOk, t.stepBad, &steps) || steps != t.requests)
    return "totals.requests " + n(t.requests) + " is not step_ok " + n(t.stepOk) + " + step_bad " +
           n(t.stepBad);
  // This is only an upper bound: as CauseCounts has it, a failed probe is a request in none of the
  // three. Requests 10 with success 7, bad_failed 1 and network_failed 1 passes, leaving one over.
  if (__builtin_add_overflow(t.success, t.badFailed, &outcomes) ||
      __builtin_add_overflow(outcomes, t.networkFailed, &outcomes) || outcomes > t.requests)
    return "totals: success, bad_failed and network_failed add up to more than requests " +
           n(t.requests);
  const auto get = static_cast<std::uint64_t>(t.responsesGet);
  const auto put = static_cast<std::uint64_t>(t.responsesPut);
  // The subtraction cannot wrap, since the check above has shown that network_failed is no more
  // than requests.
  if (__builtin_add_overflow(get, put, &answered) || answered != t.requests - t.networkFailed)
    return "totals: responses_get and responses_put are not requests less network_failed";
  const auto kinds = static_cast<std::uint64_t>(t.responsesHtml) +
                     static_cast<std::uint64_t>(t.responsesBinary);  // each below 2^63
  if (kinds > answered) return "totals: responses_html and responses_binary exceed the responses";
  std::int64_t byMethod = 0;
  // The two method times must give the total exactly, while the two kinds below may fall short of
  // it. The builtin is used because plain signed overflow is undefined.
  if (__builtin_add_overflow(t.responseTimeGetNs, t.responseTimePostNs, &byMethod) ||
      byMethod != t.responseTimeNs)
    return "totals: response_time_get_ns and response_time_post_ns are not response_time_ns";
  std::int64_t byKind = 0;
  if (__builtin_add_overflow(t.responseTimeHtmlNs, t.responseTimeBinaryNs, &byKind) ||
      byKind > t.responseTimeNs)
    return "totals: response_time_html_ns and response_time_binary_ns exceed response_time_ns";
  return {};
}

std::string timesFault(const Summary& s) {
  // A NaN compares false with everything, so the sign test alone would let it through; isfinite
  // catches it.
  if (!std::isfinite(s.elapsedSeconds) || s.elapsedSeconds < 0)
    return "elapsed_s " + std::to_string(s.elapsedSeconds) + " is no duration";
  // Equal start and end times pass. These two comparisons together also bound the start from
  // above.
  if (s.startUnixMs < 0 || s.endUnixMs < s.startUnixMs || s.endUnixMs > latestUnixMs)
    return "start_unix_ms and end_unix_ms are no run's";
  for (std::int64_t ms : s.series.endMs)
    if (ms < 0 || ms > latestUnixMs) return "series.end_ms holds " + std::to_string(ms);
  for (std::int64_t ms : s.series.scenarioMs)
    if (ms < 0) return "series.scenario_ms holds " + std::to_string(ms);
  for (const auto& [name, m] : s.series.markers)
    for (std::int64_t ms : m.ms)
      if (ms < 0) return "series.markers." + name + " holds " + std::to_string(ms);
  for (const MarkerRow& m : s.markers)
    if (m.durationNs < 0) return "markers: " + m.name + " has a negative duration_ns";
  if (s.open && (!std::isfinite(s.open->rate) || s.open->rate < 0 || s.open->maxUsers < 0))
    return "open: rate or max_users is no schedule's";
  for (const StepRow& r : s.steps)
    if (r.index < 0) return "steps: index " + std::to_string(r.index) + " is negative";
  return {};
}

}  // namespace

Result<void> checkConsistent(const Summary& s) {
  // All three checks run before the loop starts, and the first fault in this order is the one
  // reported: times, totals, then histograms.
  for (std::string why : {timesFault(s), totalsFault(s.totals), histogramsFault(s)})
    if (!why.empty()) return Failure::wrong(why);
  // Every response is counted in its step's histogram and in the whole one.
  std::uint64_t responses = 0;
  for (const StepRow& r : s.steps)
    if (__builtin_add_overflow(responses, r.latency.count(), &responses)) break;
  // Steps with 3 and 4 latencies need a whole histogram of 7. By now each histogram's count is
  // known to match its own buckets.
  if (responses != s.whole.count())
    return Failure::wrong("the steps' latency counts do not add up to whole's count");
  return {};
}

// Adds every figure under a name shared by all the summaries, in 128 bits so that the sums
// themselves do not wrap, then compares each with the limit. The map is sorted, so the figure
// named is the first by name, not by place in the summary.
Result<void> checkSumsFit(const std::vector<const Summary*>& parts) {
  // Counts and sums as the merge adds them, each to the same one of the others.
  std::map<std::string, unsigned __int128> sums;
  // A name met for the first time starts from zero.
  auto add = [&](const std::string& what, unsigned __int128 v) { sums[what] += v; };
  auto addHistogram = [&](const std::string& what, const Histogram& h) {
    add(what + ".count", h.count());
    add(what + ".sum_us", h.sum());
  };
  for (const Summary* s : parts) {
    forEachTotal([&](const char* name, auto member) {
      // A negative total would turn into a value above the limit here and be refused too.
      add(std::string("totals.") + name, static_cast<std::uint64_t>(s->totals.*member));
    });
    addHistogram("whole", s->whole);
    addHistogram("scenario_time", s->passes);
    // Steps are matched by their index field, not their position, so summaries listing steps in
    // different orders still add up like with like.
    for (const StepRow& r : s->steps) {
      const std::string at = "steps " + std::to_string(r.index);
      addHistogram(at + " latency", r.latency);
      // All causes of a step share one sum, as do its statuses below. That is stricter than
      // checking each count, and it also covers totals taken over several causes, such as
      // networkFailed.
      for (std::size_t i = 0; i < causeCount; ++i) add(at + " causes", r.causes.byCause[i]);
      for (const auto& [code, n] : r.causes.byStatus) add(at + " statuses", n);
    }
    for (const MarkerRow& m : s->markers) {
      // Markers are matched by name across the summaries.
      add("marker " + m.name + " count", m.count);
      add("marker " + m.name + " duration_ns", static_cast<std::uint64_t>(m.durationNs));
      addHistogram("marker " + m.name + " latency", m.latency);
    }
    if (s->open) {
      add("open.dropped", s->open->dropped);
      addHistogram("open.corrected", s->open->corrected);
    }
  }
  // Signed sums must stay below 2^63; the unsigned ones' limit is the same, for simplicity.
  constexpr auto most = static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max());
  // Two summaries with 2^62 each reach 2^63, one more than the limit, and are refused.
  for (const auto& [what, v] : sums)
    if (v > most) return Failure::wrong(what + " of the summaries added up would overflow");
  return {};
}

}  // namespace kestrun::results
