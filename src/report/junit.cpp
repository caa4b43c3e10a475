// The JUnit XML text: one suite of thresholds and one of steps, with what failed in each.
#include "report/junit.h"

#include <cstdio>

#include "report/detail.h"
#include "results/thresholds.h"
#include "text/date_time.h"
#include "text/markup.h"

namespace kestrun::report {
namespace {

using text::markupEscaped;

// A negative value or NaN fails the comparison and is written as "0.000", so the time attribute is
// never a negative number or "nan".
std::string seconds(double s) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.3f", s >= 0 ? s : 0.0);
  return buf;
}

// What failed in a step, one line per cause or status.
std::string stepFailures(const results::StepRow& row) {
  std::string out;
  for (std::size_t i = 0; i < results::causeCount; ++i)
    if (row.causes.byCause[i] != 0)
      out +=
          std::string(results::causeNames[i]) + ": " + std::to_string(row.causes.byCause[i]) + "\n";
  // Unlike the page's step table, this leaves out the status that was recorded for the step:
  // getting it again isn't a failure.
  for (const auto& [status, n] : row.causes.byStatus)
    if (status != 200 && status != row.recordedStatus)
      out += "status " + std::to_string(status) + ": " + std::to_string(n) + "\n";
  return out;
}

// The cases are gathered as text first, because the suite's opening tag, written before them,
// needs the final counts.
struct Suite {
  std::string name;
  std::size_t tests = 0, failures = 0;
  std::string cases;
};

// A null `message` means the case passed, and `detail` is then ignored. The suite's name is
// written unescaped, so it must stay plain text.
void testCase(Suite& suite, const std::string& name, double time, const std::string* message,
              const std::string& detail) {
  ++suite.tests;
  suite.cases += "    <testcase name=\"" + markupEscaped(name) + "\" classname=\"kestrun." +
                 suite.name + "\" time=\"" + seconds(time) + "\"";
  if (message == nullptr) {
    suite.cases += "/>\n";
    return;
  }
  ++suite.failures;
  suite.cases += ">\n      <failure message=\"" + markupEscaped(*message) + "\" type=\"" +
                 suite.name + "\">" + markupEscaped(detail) + "</failure>\n    </testcase>\n";
}

}  // namespace

std::string junitText(const results::Summary& s, const std::string& hostname) {
  Suite thresholds{.name = "thresholds", .cases = {}};
  for (const results::ThresholdVerdict& v : s.thresholds) {
    // The line must outlive the call, since a failed case receives a pointer to it. Thresholds
    // have no duration of their own, hence time 0.
    const std::string line = results::verdictLine(v);
    testCase(thresholds, v.expression, 0, v.passed ? nullptr : &line, line + "\n");
  }
  Suite steps{.name = "steps", .cases = {}};
  for (const results::StepRow& row : s.steps) {
    // The leading number keeps steps with the same method and path apart.
    const std::string name =
        std::to_string(row.index + 1) + " " + row.method + " " + shortPath(row.url, 200);
    // The latency is in microseconds and the attribute in seconds: a mean of 250000 is written as
    // "0.250". A step without timed responses gets 0.
    const double mean = row.latency.count() ? row.latency.mean() / 1e6 : 0.0;
    const std::string message =
        std::to_string(row.failed()) + " of " + std::to_string(row.requests()) + " failed";
    testCase(steps, name, mean, row.failed() ? &message : nullptr, stepFailures(row));
  }

  const std::string title = s.settings.title.empty() ? s.settings.scenarioFile : s.settings.title;
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  // The root element sums both suites.
  out += "<testsuites name=\"kestrun: " + markupEscaped(title) + "\" tests=\"" +
         std::to_string(thresholds.tests + steps.tests) + "\" failures=\"" +
         std::to_string(thresholds.failures + steps.failures) + "\" errors=\"0\" time=\"" +
         seconds(s.elapsedSeconds) + "\">\n";
  for (const Suite* suite : {&thresholds, &steps}) {
    // Both suites carry the elapsed time of the whole run, not the sum of their cases. The
    // timestamp is in UTC but has no zone suffix.
    out += "  <testsuite name=\"" + suite->name + "\" tests=\"" + std::to_string(suite->tests) +
           "\" failures=\"" + std::to_string(suite->failures) +
           "\" errors=\"0\" skipped=\"0\" time=\"" + seconds(s.elapsedSeconds) + "\" timestamp=\"" +
           text::formatUtc(s.startUnixMs / 1000, "%Y-%m-%dT%H:%M:%S") + "\" hostname=\"" +
           markupEscaped(hostname) + "\">\n";
    out += suite->cases;
    out += "  </testsuite>\n";
  }
  out += "</testsuites>\n";
  return out;
}

}  // namespace kestrun::report
