// Pass/fail conditions on a run's results, such as "p95<500" or "errors<1%".
// "p95<500" is in ms over the whole run; "login.p99<=800" is of a marker; "p99.9<2000" names any
// percentile; "errors<1%" is failed steps over steps; "failed<=10" counts failed steps.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "results/summary.h"

namespace kestrun::results {

struct Threshold {
  // `percentile`: any other percentile, as p99.9 or p75 (in `percent`).
  enum class Metric { p50, p90, p95, p99, percentile, max, avg, errors, failed };
  std::string text;    // as given, blanks trimmed
  std::string marker;  // empty: the whole run
  Metric metric = Metric::p95;
  bool orEqual = false;  // <= rather than <
  double limit = 0;      // ms, percent or steps
  double percent = 0;    // of Metric::percentile, above 0 and at most 100
};

// A comma-separated list; blanks around items are ignored, empty items skipped. The reason
// names the expression that is wrong.
Result<std::vector<Threshold>> parseThresholds(std::string_view list);
Result<Threshold> parseThreshold(std::string_view text);

ThresholdVerdict evaluate(const Threshold& t, const Summary& s);
// "threshold p95<500: 612.3 ms — FAILED" (or "— passed").
std::string verdictLine(const ThresholdVerdict& v);

}  // namespace kestrun::results
