// The report's figures aggregated from the run's summary, and the report printed.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "report/chart_folder.h"
#include "report/report.h"

namespace kestrun::report {
namespace {

constexpr std::int64_t nanosPerMs = 1'000'000;

// Truncating division in which an average with nothing behind it comes out as 0.
std::int64_t divOrZero(std::int64_t a, std::int64_t b) {
  return b == 0 ? 0 : a / b;
}

// Count per second of elapsed time, truncated. A zero elapsed time (no clock tick) gives 0
// instead of an infinite rate.
std::uint64_t perSecond(std::uint64_t count, double seconds) {
  // Written as a negation so that NaN, for which the comparison is false, also gives 0.
  if (!(seconds > 0)) return 0;
  double rate = static_cast<double>(count) / seconds;
  // The literal is 2^64, the first double too large for the result. Converting such a value would
  // be undefined, so the rate saturates instead.
  if (!(rate < 18446744073709551616.0)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rate);
}

}  // namespace

std::optional<ScenarioOutput> aggregate(const scenario::EX& ex, std::int64_t vusers,
                                        const results::Summary& summary) {
  const results::Totals& t = summary.totals;
  if (t.requests == 0) return std::nullopt;
  const double elapsedSeconds = summary.elapsedSeconds;

  ScenarioOutput o;
  o.title = ex.Title;
  o.author = ex.Author;
  o.organization = ex.Organization;
  o.vusers = std::to_string(vusers);
  o.requests = std::to_string(t.requests);
  o.networkFailed = std::to_string(t.networkFailed);
  o.success = std::to_string(t.success);
  o.badFailed = std::to_string(t.badFailed);
  o.stepBad = std::to_string(t.stepBad);
  o.stepOk = std::to_string(t.stepOk);

  std::int64_t answered =
      t.requests > t.networkFailed ? static_cast<std::int64_t>(t.requests - t.networkFailed) : 0;
  std::int64_t passes = static_cast<std::int64_t>(t.passes);
  o.responseTimeAvrg = std::to_string(divOrZero(t.responseTimeNs, answered) / nanosPerMs);
  o.scenarioTimeAvrg = std::to_string(divOrZero(t.responseTimeNs, passes) / nanosPerMs);
  o.responseTimeGetAvrg =
      std::to_string(divOrZero(t.responseTimeGetNs, t.responsesGet) / nanosPerMs);
  o.responseTimePostAvrg =
      std::to_string(divOrZero(t.responseTimePostNs, t.responsesPut) / nanosPerMs);
  o.responseTimeHtmlAvrg =
      std::to_string(divOrZero(t.responseTimeHtmlNs, t.responsesHtml) / nanosPerMs);
  o.responseTimeBinaryAvrg =
      std::to_string(divOrZero(t.responseTimeBinaryNs, t.responsesBinary) / nanosPerMs);

  o.successrate = std::to_string(perSecond(t.success, elapsedSeconds));
  o.readthroughput = std::to_string(perSecond(t.bytesRead, elapsedSeconds));
  o.writethroughput = std::to_string(perSecond(t.bytesWritten, elapsedSeconds));
  o.elapsed = elapsedSeconds;

  // Milliseconds first, then the count: the reverse of the other averages.
  for (const results::MarkerRow& m : summary.markers) {
    o.markers.emplace(m.name, std::to_string(divOrZero(m.durationNs / nanosPerMs,
                                                       static_cast<std::int64_t>(m.count))));
  }
  return o;
}

void PrintResults(std::FILE* out, const RunFacts& facts, const ReportFiles& files,
                  const FindPdfWriter& findPdfWriter) {
  std::optional<ScenarioOutput> output = aggregate(facts.ex, facts.vusers, facts.summary);
  if (!output) {
    std::fputs("no result\n", out);
    return;
  }
  printConsole(out, *output);
  if (!facts.isPdf) return;
  WritePdf* write = findPdfWriter(out);
  if (write == nullptr) return;

  // The charts go into a folder of their own: a file of the user's that shares a chart's name
  // is neither written over nor removed.
  auto folder = ChartFolder::make(files.dir);
  if (!folder) {
    printPdfFailure(out, folder.error().text);
    return;
  }
  const results::Summary& s = facts.summary;
  PdfJob job{.output = *output,
             .charts = {{"Scenario time, ms", &s.series.scenarioMs, "scenario.png"}},
             .dir = files.dir,
             .chartDir = (*folder)->path(),
             .fontFile = files.fontFile,
             .detailPage = facts.detailPage};
  std::vector<std::string> names;
  names.reserve(s.markers.size());
  for (const results::MarkerRow& m : s.markers) names.push_back(m.name);
  const std::vector<std::string> fileNames = chartFileNames(names);
  // One chart per marker row, by name as the rows are; a marker without samples (a summary
  // written without its series) draws an empty chart, as a run without them would.
  static const std::vector<std::int64_t> none;
  for (std::size_t i = 0; i < s.markers.size(); ++i) {
    const auto series = s.series.markers.find(s.markers[i].name);
    const auto* ms = series == s.series.markers.end() ? &none : &series->second.ms;
    job.charts.push_back({s.markers[i].name + " response time, ms", ms, fileNames[i]});
  }
  write(out, job);
}

}  // namespace kestrun::report
