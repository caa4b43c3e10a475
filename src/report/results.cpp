/*
 * Turns the registry's totals into the strings of the report, prints them on the console and, when
 * a PDF is wanted, fills a job for the writer that the callback gives. aggregate does the
 * arithmetic, and an empty result from it ends the report early. The job points into the sample
 * series of the caller's results, so these must stay alive and unchanged until the writer returns.
 */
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
                                        const records::RegistryData& results, TrafficTotals traffic,
                                        double elapsedSeconds) {
  const records::ScenarioResult& t = results.totals;
  if (t.Requests == 0) return std::nullopt;

  ScenarioOutput o;
  o.title = ex.Title;
  o.author = ex.Author;
  o.organization = ex.Organization;
  o.vusers = std::to_string(vusers);
  o.requests = std::to_string(t.Requests);
  o.networkFailed = std::to_string(t.NetworkFailed);
  o.success = std::to_string(t.Success);
  o.badFailed = std::to_string(t.BadFailed);
  o.stepBad = std::to_string(t.StepBad);
  o.stepOk = std::to_string(t.StepOk);

  // Requests that failed in the network are left out of the divisor. The comparison keeps the
  // unsigned subtraction from wrapping: 10 requests with 3 failed give 7.
  std::int64_t answered =
      t.Requests > t.NetworkFailed ? static_cast<std::int64_t>(t.Requests - t.NetworkFailed) : 0;
  std::int64_t passes = static_cast<std::int64_t>(results.resId);
  // The sum is divided first and cut to milliseconds last: 5,000,000 ns over 2 answers is
  // 2,500,000 ns, shown as 2.
  o.responseTimeAvrg = std::to_string(divOrZero(t.ResponseTime, answered) / nanosPerMs);
  o.scenarioTimeAvrg = std::to_string(divOrZero(t.ResponseTime, passes) / nanosPerMs);
  o.responseTimeGetAvrg = std::to_string(divOrZero(t.ResponseTimeGet, t.ResponseGet) / nanosPerMs);
  o.responseTimePostAvrg =
      std::to_string(divOrZero(t.ResponseTimePost, t.ResponsePut) / nanosPerMs);
  o.responseTimeHtmlAvrg =
      std::to_string(divOrZero(t.ResponseTimeHtml, t.ResponseHtml) / nanosPerMs);
  o.responseTimeBinaryAvrg =
      std::to_string(divOrZero(t.ResponseTimeBinary, t.ResponseBinary) / nanosPerMs);

  o.successrate = std::to_string(perSecond(t.Success, elapsedSeconds));
  o.readthroughput = std::to_string(perSecond(traffic.read, elapsedSeconds));
  o.writethroughput = std::to_string(perSecond(traffic.write, elapsedSeconds));
  o.elapsed = elapsedSeconds;

  // Milliseconds first, then the count: the reverse of the other averages.
  for (const auto& [name, rec] : results.markers) {
    // Both orders truncate to the same number: 5,900,000 ns over 3 is 5 / 3 = 1 here, and
    // 1,966,666 / 1,000,000 = 1 the other way.
    o.markers.emplace(name, std::to_string(divOrZero(rec.pack.Duration / nanosPerMs,
                                                     static_cast<std::int64_t>(rec.pack.Count))));
  }
  return o;
}

void PrintResults(std::FILE* out, const RunFacts& facts, const ReportFiles& files,
                  const FindPdfWriter& findPdfWriter) {
  double elapsed = static_cast<double>(facts.elapsed.count()) / 1e9;
  std::optional<ScenarioOutput> output =
      aggregate(facts.ex, facts.vusers, facts.results, facts.traffic, elapsed);
  if (!output) {
    std::fputs("no result\n", out);
    return;
  }
  printConsole(out, *output);
  if (!facts.isPdf) return;
  // Asked for only now, so a run without a PDF needs no writer.
  WritePdf* write = findPdfWriter(out);
  if (write == nullptr) return;

  // The charts go into a folder of their own: a file of the user's that shares a chart's name
  // is neither written over nor removed.
  auto folder = ChartFolder::make(files.dir);
  if (!folder) {
    printPdfFailure(out, folder.error().text);
    return;
  }
  PdfJob job{.output = *output,
             .charts = {{"Scenario time, ms", &facts.results.scenarioTimesMs, "scenario.png"}},
             .dir = files.dir,
             .chartDir = (*folder)->path(),
             .fontFile = files.fontFile,
             .detailPage = facts.detailPage};
  std::vector<std::string> names;
  names.reserve(facts.results.markers.size());
  for (const auto& entry : facts.results.markers) names.push_back(entry.first);
  // One call gets all the names. The loop below walks the same container in the same order, which
  // is what pairs fileNames[i] with its marker.
  std::vector<std::string> fileNames = chartFileNames(names);
  std::size_t i = 0;
  for (const auto& [name, rec] : facts.results.markers)
    job.charts.push_back({name + " response time, ms", &rec.samplesMs, fileNames[i++]});
  write(out, job);
}

}  // namespace kestrun::report
