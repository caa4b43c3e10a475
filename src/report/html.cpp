// The HTML page written: its style and sorting script inline, the figures, steps and charts.
#include "report/html.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "report/detail.h"
#include "report/svg_chart.h"
#include "text/date_time.h"
#include "text/markup.h"

namespace kestrun::report {
namespace {

using text::markupEscaped;

// Stands for the percentiles of an interval in which no request ended up counted, so that the gap
// can't be read as a response time of 0 ms.
constexpr double none = std::numeric_limits<double>::quiet_NaN();

// `snprintf` is bounded by the buffer: a text longer than 47 characters is cut, not written past
// the end.
std::string fixed(double v, int decimals) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Three decimals keep each microsecond: 1234 becomes "1.234".
std::string ms(std::int64_t micros) {
  return fixed(static_cast<double>(micros) / 1000.0, 3);
}

// The integer division drops the milliseconds, so 1999 is shown as second 1, not rounded up to 2.
std::string isoTime(std::int64_t unixMs) {
  return text::formatUtc(unixMs / 1000, "%Y-%m-%d %H:%M:%S UTC");
}

// A row of a two-column table; `id` marks a figure for readers of the page.
std::string figure(const std::string& name, const std::string& value, const std::string& id = {}) {
  // Name and value are escaped here, so callers pass them raw. The id goes into the attribute as
  // it is and must be plain text; the callers build it from literals, such as "p95_ms", which
  // becomes "fig-p95_ms". An empty id leaves the attribute out.
  return "<tr><th>" + markupEscaped(name) + "</th><td" +
         (id.empty() ? std::string() : " id=\"fig-" + id + "\"") + ">" + markupEscaped(value) +
         "</td></tr>\n";
}

// A raw string, so the backslash in the sort arrow's `\2195` reaches the CSS as an escape for that
// character. The selectors rely on the class names and ids written by the functions below (kv, n,
// path, verdict, passed, failed, steps, charts); rename them in both places.
const char* style = R"(
:root{--fg:#1d2430;--muted:#5b6576;--line:#d8dde6;--ok:#1a7f37;--bad:#c62828}
*{box-sizing:border-box}
body{font:14px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,"DejaVu Sans",sans-serif;color:var(--fg);margin:0 auto;padding:16px 24px;max-width:1280px}
h1{font-size:22px;margin:0 0 4px}h2{font-size:17px;margin:22px 0 8px;border-bottom:1px solid var(--line);padding-bottom:4px}
.sub{color:var(--muted);margin:0 0 12px}
.cols{display:flex;flex-wrap:wrap;gap:24px}.cols>div{flex:1 1 360px}
table{border-collapse:collapse;font-variant-numeric:tabular-nums}
th,td{padding:3px 8px;border-bottom:1px solid var(--line);text-align:left;vertical-align:top}
td.n,th.n{text-align:right}
table.kv th{font-weight:normal;color:var(--muted)}
.verdict{font-weight:600}.passed{color:var(--ok)}.failed{color:var(--bad)}
#steps th{cursor:pointer;user-select:none;white-space:nowrap}#steps th:after{content:" \2195";color:var(--line)}
#steps td.path{max-width:420px;overflow-wrap:anywhere}
.charts{display:grid;grid-template-columns:repeat(auto-fit,minmax(520px,1fr));gap:4px 24px}
.chart{margin:10px 0 18px;break-inside:avoid}.chart svg{width:100%;height:auto;display:block}
.chart .title{font-size:14px;font-weight:600;fill:var(--fg)}
.chart .tick,.chart .unit{font-size:11px;fill:var(--muted)}
.chart .grid{stroke:var(--line);stroke-width:1}
.chart .line{fill:none;stroke-width:1.6}
.chart .hover{fill:transparent}.chart .hover:hover{fill:rgba(60,80,120,.08)}
.chart .bar:hover{opacity:.7}
figcaption{font-size:12px;color:var(--muted)}.key{margin-right:14px}
.swatch{display:inline-block;width:10px;height:10px;margin-right:4px;border-radius:2px}
@media print{body{padding:0;max-width:none}.chart .hover{display:none}h2{break-after:avoid}}
)";

// Sorts the step table by the clicked column: numbers by value, texts alphabetically.
const char* script = R"(
document.querySelectorAll('#steps th').forEach(function(th, col){
  th.addEventListener('click', function(){
    var body = th.closest('table').tBodies[0];
    var rows = Array.prototype.slice.call(body.rows);
    var down = th.dataset.dir !== 'up';
    th.dataset.dir = down ? 'up' : 'down';
    rows.sort(function(a, b){
      var x = a.cells[col].dataset.v, y = b.cells[col].dataset.v;
      var nx = parseFloat(x), ny = parseFloat(y);
      var c = (isNaN(nx) || isNaN(ny)) ? String(x).localeCompare(String(y)) : nx - ny;
      return down ? c : -c;
    });
    rows.forEach(function(r){ body.appendChild(r); });
  });
});
)";

// Rows for a shard, a merge and an open workload appear when the summary has them; the other rows
// are present in any report.
std::string settingsTable(const results::Summary& s) {
  const results::RunSettings& r = s.settings;
  std::string out = "<table class=\"kv\">\n";
  out += figure("Users", std::to_string(r.users));
  // A test time below one second isn't shown as a duration: it stands for the mode in which each
  // user goes through the scenario once.
  out += figure("Test time", r.testTimeSeconds >= 1 ? std::to_string(r.testTimeSeconds) + " s"
                                                    : "each user runs once");
  out += figure("Fade-in", std::to_string(r.fadeInSeconds) + " s");
  out += figure("Read / write time-out", std::to_string(r.readTimeoutSeconds) + " s / " +
                                             std::to_string(r.writeTimeoutSeconds) + " s");
  out += figure("Break on error", r.breakOnError ? "yes" : "no");
  // The first 12 characters of the hash are enough to tell scenario files apart by eye. Without a
  // hash the whole bracket is dropped, rather than left empty.
  out += figure("Scenario",
                r.scenarioFile + (r.scenarioSha256.empty()
                                      ? std::string()
                                      : " (sha256 " + r.scenarioSha256.substr(0, 12) + "…)"));
  out += figure("Start", isoTime(s.startUnixMs));
  out += figure("End", isoTime(s.endUnixMs));
  out += figure("Elapsed", fixed(s.elapsedSeconds, 3) + " s", "elapsed");
  out += figure("Interrupted", s.interrupted ? "yes: the passes that had finished" : "no",
                "interrupted");
  if (s.shard)
    out +=
        figure("Shard", std::to_string(s.shard->index) + " of " + std::to_string(s.shard->count));
  if (s.merged)
    out += figure("Merged",
                  std::to_string(s.merged->merged) + " of " + std::to_string(s.merged->shards) +
                      " shards" + (s.merged->partial ? " — partial" : ""),
                  "merged");
  if (s.open)
    out += figure("Open workload", fixed(s.open->rate, 3) + " passes/s, at most " +
                                       std::to_string(s.open->maxUsers) + " at once, " +
                                       std::to_string(s.open->dropped) + " dropped");
  out += figure("Version", s.version);
  return out + "</table>\n";
}

// Shows verdicts that were already judged; nothing is compared with a limit here.
std::string verdicts(const results::Summary& s) {
  if (s.thresholds.empty()) return "<p class=\"sub\">No thresholds.</p>\n";
  std::string out =
      "<table id=\"thresholds\">\n<tr><th>Threshold</th><th "
      "class=\"n\">Measured</th><th>Verdict</th></tr>\n";
  // Decimals follow the unit: 0.5 with "%" gives "0.50 %", 12 with "steps" gives "12 steps", and
  // 250.04 with another unit gives "250.0". The rounding is for display alone: the verdict comes
  // from `passed`, so a rounded value may look equal to its limit and still have failed. Each
  // branch of the last choice carries both the class name and the visible word, with the end of
  // the tag between them.
  for (const results::ThresholdVerdict& v : s.thresholds)
    out += "<tr><td>" + markupEscaped(v.expression) + "</td><td class=\"n\">" +
           markupEscaped(fixed(v.value, v.unit == "%"       ? 2
                                        : v.unit == "steps" ? 0
                                                            : 1) +
                         " " + v.unit) +
           "</td><td class=\"verdict " + (v.passed ? "passed\">passed" : "failed\">FAILED") +
           "</td></tr>\n";
  return out + "</table>\n";
}

std::string figures(const results::Summary& s) {
  const results::Totals& t = s.totals;
  // Rates and averages are derived in one place from the totals and the elapsed time. The
  // percentiles and the maximum below come from the histogram of the whole run instead.
  const results::ReportFigures f = results::reportFigures(t, s.elapsedSeconds);
  std::string out = "<table class=\"kv\" id=\"figures\">\n";
  out += figure("Requests total", std::to_string(t.requests), "requests");
  out += figure("Network failed", std::to_string(t.networkFailed), "network_failed");
  out += figure("Ok 2xx requests", std::to_string(t.success), "ok_2xx");
  out += figure("Non 2xx requests", std::to_string(t.badFailed), "non_2xx");
  out += figure("Step failed", std::to_string(t.stepBad), "step_failed");
  out += figure("Step ok", std::to_string(t.stepOk), "step_ok");
  out += figure("Successful requests rate", std::to_string(f.successRate) + " req/s",
                "success_rate_per_s");
  out +=
      figure("Read throughput", std::to_string(f.readThroughput) + " bytes/s", "read_bytes_per_s");
  out += figure("Write throughput", std::to_string(f.writeThroughput) + " bytes/s",
                "write_bytes_per_s");
  out += figure("Scenario time average", std::to_string(f.scenarioTimeAvgMs) + " ms",
                "scenario_time_avg_ms");
  out += figure("Response time average", std::to_string(f.responseTimeAvgMs) + " ms",
                "response_time_avg_ms");
  // One name makes both the label and the id: "p95" gives "Response time p95" and the id
  // "fig-p95_ms". The histogram takes percentiles from 0 to 100, unlike the fractions that
  // `charts` passes for its series.
  for (auto [name, p] : {std::pair{"p50", 50.0}, std::pair{"p90", 90.0}, std::pair{"p95", 95.0},
                         std::pair{"p99", 99.0}})
    out += figure(std::string("Response time ") + name, ms(s.whole.percentile(p)) + " ms",
                  std::string(name) + "_ms");
  out += figure("Response time max", ms(s.whole.max()) + " ms", "max_ms");
  return out + "</table>\n";
}

// The shown text and the sort value are separate: the page's script compares `data-v`, so a time
// can read "1.500" and sort as 1500. Both are escaped here.
std::string cell(const std::string& text, const std::string& sortValue, bool number) {
  return std::string("<td") + (number ? " class=\"n\"" : "") + " data-v=\"" +
         markupEscaped(sortValue) + "\">" + markupEscaped(text) + "</td>";
}

// The script sorts the rows of the first table body, so the header row has to stay in its own head
// section. It finds a cell by the index of the clicked header, so each row needs its cells in the
// order and number of the headers; a new column must be added to both. The first click on a column
// sorts it ascending, the next one descending.
std::string stepTable(const results::Summary& s) {
  std::string out =
      "<table id=\"steps\"><thead><tr><th class=\"n\">#</th><th>Method</th><th>Path</th>"
      "<th>Marker</th><th class=\"n\">Count</th><th class=\"n\">Failed</th>"
      "<th class=\"n\">p50 ms</th><th class=\"n\">p90 ms</th><th class=\"n\">p95 ms</th>"
      "<th class=\"n\">p99 ms</th><th class=\"n\">Max ms</th><th>Causes and other statuses</th>"
      "</tr></thead><tbody>\n";
  for (const results::StepRow& r : s.steps) {
    out += "<tr>" + cell(std::to_string(r.index + 1), std::to_string(r.index + 1), true) +
           cell(r.method, r.method, false);
    // The cell shows the shortened path and sorts by it, while the tooltip keeps the whole URL.
    const std::string path = shortPath(r.url, 2000);
    out += "<td class=\"path\" data-v=\"" + markupEscaped(path) + "\" title=\"" +
           markupEscaped(r.url) + "\">" + markupEscaped(path) + "</td>";
    out += cell(r.marker, r.marker, false) +
           cell(std::to_string(r.requests()), std::to_string(r.requests()), true) +
           cell(std::to_string(r.failed()), std::to_string(r.failed()), true);
    // With no latency recorded the cells show "-" but sort as -1. That keeps the column numeric
    // for the script and puts such steps below a measured time of 0.
    const bool timed = r.latency.count() > 0;
    // Here 100 is a marker for the last column and is read from `max()`, not computed as a
    // percentile. The order must match the table's headers.
    for (double p : {50.0, 90.0, 95.0, 99.0, 100.0}) {
      const std::int64_t v = p < 100 ? r.latency.percentile(p) : r.latency.max();
      out += cell(timed ? ms(v) : "-", timed ? std::to_string(v) : "-1", true);
    }
    // `causes` collects the visible text and `other` the sum of its counts, which becomes the sort
    // value: two of one cause and three with status 404 sort as 5.
    std::string causes;
    std::uint64_t other = 0;
    for (std::size_t i = 0; i < results::causeCount; ++i)
      if (r.causes.byCause[i] != 0) {
        causes += (causes.empty() ? "" : ", ") + std::string(results::causeNames[i]) + " " +
                  std::to_string(r.causes.byCause[i]);
        other += r.causes.byCause[i];
      }
    // Status 200 alone is left out, so a 204 is listed too. A status equal to the recorded one is
    // listed and counted in `other` as well, but marked, since it isn't counted as a deviation by
    // its mere presence.
    for (const auto& [status, n] : r.causes.byStatus)
      if (status != 200) {
        causes += (causes.empty() ? "" : ", ") + std::string("status ") + std::to_string(status) +
                  (status == r.recordedStatus ? " (as recorded) " : " ") + std::to_string(n);
        other += n;
      }
    // Sorts by the number of occurrences, not by the text; a step with an empty list sorts as 0.
    out += cell(causes, std::to_string(other), false) + "</tr>\n";
  }
  return out + "</tbody></table>\n";
}

std::string charts(const results::Summary& s) {
  // Without a timeline the note replaces all of the charts, the distribution of the whole run
  // included.
  if (!s.timeline || s.timeline->size() == 0)
    return "<p class=\"sub\">No results over time in this summary.</p>\n";
  const results::TimeSeries& t = *s.timeline;
  // Interval length in seconds. It divides the counts below, so it must not be 0.
  const double every = static_cast<double>(t.intervalMs) / 1000.0;
  std::vector<double> times, requests, errors, p50, p90, p99, users;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const results::IntervalTally& x = t.intervals[i];
    times.push_back(static_cast<double>(i) * every);
    // Counts become rates per second: 50 requests in an interval of 500 ms are drawn as 100.
    requests.push_back(x.requests / every);
    errors.push_back(x.failed / every);
    // Takes a fraction from 0 to 1 and turns the microseconds of the series into milliseconds.
    auto q = [&](double p) {
      return x.requests == 0 ? none : results::seriesQuantileUs(x.latency, p) / 1000.0;
    };
    p50.push_back(q(0.5));
    p90.push_back(q(0.9));
    p99.push_back(q(0.99));
    // There may be fewer samples than intervals. The missing ones count as 0 users, so that this
    // series stays as long as `times`.
    users.push_back(static_cast<double>(i < t.samples.size() ? t.samples[i].users : 0));
  }
  std::string out = "<div class=\"charts\">\n";
  out += svg::lineChart("chart-rate", "Requests and failed steps per second", "/s", times,
                        {{"requests", "#1f6feb", requests}, {"failed", "#d62728", errors}});
  out +=
      svg::lineChart("chart-latency", "Response time percentiles per interval", "ms", times,
                     {{"p50", "#2ca02c", p50}, {"p90", "#ff7f0e", p90}, {"p99", "#9467bd", p99}});
  out +=
      svg::lineChart("chart-users", "Users running", "users", times, {{"users", "#17becf", users}});

  // The whole run's distribution, in the series' buckets.
  std::vector<double> counts(results::seriesBucketCount, 0);
  // Regroups the finer histogram: the whole count of a slot goes to the bucket that holds the
  // slot's lowest value, so no response is split or counted twice.
  for (std::size_t i = 0; i < s.whole.usedLength(); ++i)
    if (const auto n = s.whole.countAt(i); n != 0)
      counts[results::seriesBucket(results::Histogram::lowestEquivalent(i))] +=
          static_cast<double>(n);
  // `first` starts past the end and `last` at 0, so the first filled bucket sets both.
  std::size_t first = counts.size(), last = 0;
  for (std::size_t b = 0; b < counts.size(); ++b)
    if (counts[b] > 0) {
      first = std::min(first, b);
      last = b;
    }
  std::vector<svg::Bar> bars;
  // Empty buckets between the first and the last filled one keep their bars, so gaps stay visible:
  // with counts in buckets 3 and 6, four bars are drawn, two of them at 0. Empty buckets outside
  // that range are dropped.
  if (s.whole.count() > 0)
    for (std::size_t b = first; b <= last; ++b)
      bars.push_back({svg::shortNumber(results::seriesBucketStart(b) / 1000.0) + " ms", counts[b]});
  out += svg::barChart("chart-distribution", "Response times of the whole run", "responses", bars,
                       "#8c564b");
  return out;
}

}  // namespace

std::string htmlReport(const results::Summary& s) {
  // A run without a title goes by the name of its scenario file.
  const std::string title = s.settings.title.empty() ? s.settings.scenarioFile : s.settings.title;
  // The policy refuses whatever the page would load from elsewhere and permits inline style and
  // script, which the page depends on. It stands before the style element because a policy in a
  // meta element doesn't govern what precedes it. A linked script, font or stylesheet added later
  // would be blocked by it.
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
      "style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src data:\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>Kestrun: " +
      markupEscaped(title) + "</title>\n<style>" + style + "</style></head><body>\n";
  out += "<h1>" + markupEscaped(title) + "</h1>\n<p class=\"sub\">Kestrun " +
         markupEscaped(s.version) + " · " + isoTime(s.startUnixMs) + "</p>\n";
  out += "<div class=\"cols\"><div><h2>Settings</h2>\n" + settingsTable(s) +
         "</div><div><h2>Verdicts</h2>\n" + verdicts(s) + "<h2>Report</h2>\n" + figures(s) +
         "</div></div>\n";
  out += "<h2>Steps</h2>\n" + stepTable(s);
  out += "<h2>Over time</h2>\n" + charts(s);
  // The script looks up the step table's headers as soon as it runs, so it must come after the
  // table in the body.
  out += "<script>" + std::string(script) + "</script>\n</body></html>\n";
  return out;
}

}  // namespace kestrun::report
