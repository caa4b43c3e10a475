// Thresholds read from their texts and judged against a summary.
#include "results/thresholds.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "text/quote.h"

namespace kestrun::results {

namespace {

// Strips spaces and tabs only, so a trailing newline stays and later fails the number check. The
// result is a view into the caller's text, not a copy.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct MetricName {
  std::string_view name;
  Threshold::Metric metric;
};
// These names are matched exactly before the general percentile form is tried, so "p95" becomes
// Metric::p95 and leaves `percent` unset; percentileOf supplies the number for them.
constexpr MetricName metricNames[] = {
    {"p50", Threshold::Metric::p50},       {"p90", Threshold::Metric::p90},
    {"p95", Threshold::Metric::p95},       {"p99", Threshold::Metric::p99},
    {"max", Threshold::Metric::max},       {"avg", Threshold::Metric::avg},
    {"errors", Threshold::Metric::errors}, {"failed", Threshold::Metric::failed},
};

// The reason quotes parts of the text too: all of it is escaped.
Failure bad(std::string_view text, std::string_view why) {
  return Failure::commandLine(
      text::escapeControls("threshold \"" + std::string(text) + "\": " + std::string(why)));
}

// A measure's name into `t`: one of the names above, or "p" and a percentile.
bool parseMetric(std::string_view name, Threshold& t) {
  for (const auto& m : metricNames) {
    if (name == m.name) {
      t.metric = m.metric;
      return true;
    }
  }
  // from_chars takes a leading minus sign, so signs are refused here, as is a bare "p".
  if (name.size() < 2 || name[0] != 'p' || name[1] == '+' || name[1] == '-') return false;
  double p = 0;
  auto [end, ec] = std::from_chars(name.data() + 1, name.data() + name.size(), p);
  // The whole rest must be a number in (0, 100]: "p95x" and "p0" are refused, "p100" is taken. The
  // negated test also refuses NaN, which from_chars can read.
  if (ec != std::errc() || end != name.data() + name.size() || !(p > 0 && p <= 100)) return false;
  // `t` is written only on success, so parseThreshold can try several suffixes on the same object.
  t.metric = Threshold::Metric::percentile;
  t.percent = p;
  return true;
}

// The default stands for p99; evaluate handles max, avg, errors and failed in cases of their own
// and doesn't ask for them here.
double percentileOf(const Threshold& t) {
  switch (t.metric) {
    case Threshold::Metric::percentile:
      return t.percent;
    case Threshold::Metric::p50:
      return 50;
    case Threshold::Metric::p90:
      return 90;
    case Threshold::Metric::p95:
      return 95;
    default:
      return 99;
  }
}

}  // namespace

// Splits at the first '<': " login.p95 <= 500 " gives marker "login", measure p95, `orEqual` true
// and limit 500. `text` keeps the trimmed expression for the verdict.
Result<Threshold> parseThreshold(std::string_view raw) {
  const std::string_view text = trim(raw);
  Threshold t;
  t.text = std::string(text);
  const auto op = text.find('<');
  if (op == std::string_view::npos) return bad(text, "expected < or <=, as in p95<500");
  // The '=' must follow at once: in "p95< =500" it stays in the limit, which then isn't a number.
  t.orEqual = op + 1 < text.size() && text[op + 1] == '=';
  std::string_view left = trim(text.substr(0, op));
  std::string_view right = trim(text.substr(op + (t.orEqual ? 2 : 1)));

  // The measure follows the last dot that leaves one ("login.p99.9" is p99.9 of login), or
  // is the whole ("p99.9").
  std::string_view metric = left;
  bool known = false;
  // Dots are tried from the right: "login.p99.9" first leaves "9", no measure, then "p99.9" with
  // marker "login". At dot 0 the search must stop, since dot - 1 would wrap to npos and start
  // again from the end.
  for (auto dot = left.rfind('.'); dot != std::string_view::npos && !known;
       dot = dot == 0 ? std::string_view::npos : left.rfind('.', dot - 1)) {
    if (parseMetric(left.substr(dot + 1), t)) {
      known = true;
      t.marker = std::string(left.substr(0, dot));
      // An empty marker means the whole run everywhere else, so ".p95" can't be let through as
      // one.
      if (t.marker.empty()) return bad(text, "empty marker name before the dot");
    }
  }
  if (!known) {
    known = parseMetric(left, t);
    if (!known && left.rfind('.') != std::string_view::npos)
      metric = left.substr(left.rfind('.') + 1);
  }
  if (!known)
    return bad(text, "unknown measure \"" + std::string(metric) +
                         "\" (p50, p90, p95, p99 or another percentile as p99.9, max, avg, "
                         "errors or failed)");
  const bool percent = t.metric == Threshold::Metric::errors;
  const bool count = t.metric == Threshold::Metric::failed;
  if (!t.marker.empty() && (percent || count))
    return bad(text, "errors and failed count the whole run, not a marker");
  if (percent) {
    if (right.empty() || right.back() != '%')
      return bad(text, "errors take a percentage, as errors<1%");
    // Trimmed again so that "1 %" reads as 1.
    right = trim(right.substr(0, right.size() - 1));
  }
  const char* b = right.data();
  const char* e = b + right.size();
  auto [p, ec] = std::from_chars(b, e, t.limit);
  // from_chars also reads "inf" and "nan", hence the finite check; `p != e` refuses trailing text
  // such as "500ms".
  if (right.empty() || ec != std::errc() || p != e || !std::isfinite(t.limit) || t.limit < 0)
    return bad(text, "the limit \"" + std::string(right) + "\" is not a number of " +
                         (percent ? "percent"
                          : count ? "steps"
                                  : "milliseconds"));
  if (count && t.limit != std::floor(t.limit)) return bad(text, "failed takes a whole number");
  return t;
}

// Empty items are skipped, so "p95<500,,errors<1%," gives two thresholds and an empty list gives
// none. The first bad item fails the whole list.
Result<std::vector<Threshold>> parseThresholds(std::string_view list) {
  std::vector<Threshold> out;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view item = trim(list.substr(0, comma));
    // Without a comma the list must be emptied here: npos + 1 wraps to 0 and would read the same
    // item forever.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (item.empty()) continue;
    auto t = parseThreshold(item);
    if (!t) return t.error();
    out.push_back(std::move(*t));
  }
  return out;
}

// Latency measures come from the whole run's histogram, or from the marker's when one is named;
// errors and failed come from the totals.
ThresholdVerdict evaluate(const Threshold& t, const Summary& s) {
  ThresholdVerdict v;
  v.expression = t.text;
  v.unit = "ms";
  const Histogram* h = &s.whole;
  const MarkerRow* marker = nullptr;
  if (!t.marker.empty()) {
    for (const MarkerRow& m : s.markers)
      if (m.name == t.marker) marker = &m;
    // Stands in for a marker the summary lacks, so `h` can be read below; the verdict is then
    // forced to failed at the end.
    static const Histogram empty;
    h = marker ? &marker->latency : &empty;
  }
  const Totals& tot = s.totals;
  switch (t.metric) {
    case Threshold::Metric::errors:
      v.unit = "%";
      // 3 bad steps in 200 requests give 1.5; a run without requests measures 0.
      v.value = tot.requests
                    ? 100.0 * static_cast<double>(tot.stepBad) / static_cast<double>(tot.requests)
                    : 0.0;
      break;
    case Threshold::Metric::failed:
      v.unit = "steps";
      v.value = static_cast<double>(tot.stepBad);
      break;
    case Threshold::Metric::avg:
      if (!t.marker.empty()) {
        // Nanoseconds to milliseconds: 3,000,000,000 ns over 20 passes is 150 ms.
        v.value = marker && marker->count ? static_cast<double>(marker->durationNs) /
                                                static_cast<double>(marker->count) / 1e6
                                          : 0.0;
      } else {
        // Requests that failed on the network are left out of the divisor. The subtraction is
        // unsigned, so it relies on networkFailed not exceeding requests.
        const std::uint64_t answered = tot.requests - tot.networkFailed;
        v.value =
            answered ? static_cast<double>(tot.responseTimeNs) / static_cast<double>(answered) / 1e6
                     : 0.0;
      }
      break;
    case Threshold::Metric::max:
      // The histograms hold µs, while limits are in ms.
      v.value = static_cast<double>(h->max()) / 1000.0;
      break;
    default:
      v.value = static_cast<double>(h->percentile(percentileOf(t))) / 1000.0;
  }
  // Compares the unrounded value: exactly 500 fails "p95<500" but passes "p95<=500", and 499.96
  // passes "p95<500" though verdictLine prints it as 500.0.
  v.passed = t.orEqual ? v.value <= t.limit : v.value < t.limit;
  // A marker no pass recorded measured nothing: that cannot pass a latency limit.
  if (!t.marker.empty() && (!marker || marker->count == 0)) v.passed = false;
  return v;
}

// The unit picks the number format; a unit other than "%" or "steps" is printed as milliseconds.
std::string verdictLine(const ThresholdVerdict& v) {
  char value[64];
  if (v.unit == "%")
    std::snprintf(value, sizeof value, "%.2f %%", v.value);
  else if (v.unit == "steps")
    std::snprintf(value, sizeof value, "%.0f steps", v.value);
  else
    std::snprintf(value, sizeof value, "%.1f ms", v.value);
  // The expression may come from the scenario: its control bytes must not reach the terminal.
  return "threshold " + text::escapeControls(v.expression) + ": " + value + " \u2014 " +
         (v.passed ? "passed" : "FAILED");
}

}  // namespace kestrun::results
