// The report with the charts and the PDF made in this process, for tests and benchmarks.
// A file of its own: the PDF module links writePdf alone, not the report around it.
#include "report/report.h"

namespace kestrun::report {

void PrintResults(std::FILE* out, const RunFacts& facts, const ReportFiles& files) {
  PrintResults(out, facts, files, [](std::FILE*) { return &writePdf; });
}

}  // namespace kestrun::report
