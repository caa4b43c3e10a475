// The console report: the rows of figures, with the scenario's texts escaped.
#include <string>
#include <string_view>

#include "report/output.h"
#include "report/text.h"
#include "text/quote.h"

namespace kestrun::report {
namespace {

// Builds the whole console report in one string and hands it to a single fwrite, without a flush.
// The figures in ScenarioOutput arrive as finished text, apart from the elapsed seconds, which are
// formatted here; row puts label, value and unit on one line. Labels take 32 columns and values
// 10, so that the figures end in the same column.
std::string seconds(double v) {
  return padLeft(fixed2(v), 5);
}

// The line break is added here, so a unit that itself ends in one, such as " req\n", leaves a
// blank line after its group.
void row(std::string& s, std::string_view label, const std::string& value, std::string_view unit) {
  s.append(label);
  s.append(padLeft(value, 10));
  s.append(unit);
  s.push_back('\n');
}

}  // namespace

// Text from the scenario has its control bytes escaped: a title or a marker must not drive
// the terminal or break its row.
void printConsole(std::FILE* out, const ScenarioOutput& o) {
  std::string s;
  s.append("\n");
  s.append("Title: ").append(text::escapeControls(o.title)).append(" \n");
  row(s, "Vusers:                         ", o.vusers, "\n");
  row(s, "Requests total:                 ", o.requests, " req");
  row(s, "Network failed:                 ", o.networkFailed, " req");
  row(s, "Ok 2xx requests:                ", o.success, " req");
  row(s, "Non 2xx requests:               ", o.badFailed, " req\n");
  row(s, "Step failed:                    ", o.stepBad, " steps");
  row(s, "Step ok:                        ", o.stepOk, " steps\n");
  row(s, "Successful requests rate:       ", o.successrate, " req/sec\n");
  row(s, "Read throughput:                ", o.readthroughput, " bytes/sec");
  row(s, "Write throughput:               ", o.writethroughput, " bytes/sec\n");
  row(s, "Scenario time average:          ", o.scenarioTimeAvrg, " ms");
  row(s, "Response time average:          ", o.responseTimeAvrg, " ms");
  row(s, "Response time GET/DEL average:  ", o.responseTimeGetAvrg, " ms");
  row(s, "Response time POST/PUT average: ", o.responseTimePostAvrg, " ms");
  row(s, "Response HTML/text average:     ", o.responseTimeHtmlAvrg, " ms");
  row(s, "Response binary average:        ", o.responseTimeBinaryAvrg, " ms");
  if (!o.markers.empty()) {
    s.append("\nResponse markers:\n");
    for (const auto& [name, avg] : o.markers) {
      // Escaped before padding, so the width counts what is printed. The 3 columns of " > ", 10
      // for the name and 19 for the rest make the 32 of the other labels.
      s.append(" > ").append(padLeft(text::escapeControls(name), 10)).append(" average:          ");
      s.append(padLeft(avg, 10)).append(" ms\n");
    }
  }
  s.append("\n");
  s.append("Total time:                          ").append(seconds(o.elapsed)).append(" sec\n");
  s.append("\n");
  std::fwrite(s.data(), 1, s.size(), out);
}

}  // namespace kestrun::report
