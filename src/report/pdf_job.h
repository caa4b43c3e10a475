// The charts and the PDF report as the run sees them.
// They are drawn and written by a module of their own, with Cairo, FreeType and libharu, which the
// run opens only when -pdf is given: a run without it never maps those libraries. Tests and
// benchmarks link kestrun_report, which does the same in their own process.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "report/output.h"

namespace kestrun::report {

struct ChartJob {
  std::string title;
  const std::vector<std::int64_t>* data;  // whole milliseconds
  std::string fileName;                   // in the chart folder
};

struct PdfJob {
  const ScenarioOutput& output;
  std::vector<ChartJob> charts;    // the scenario chart first, then the markers'
  std::filesystem::path dir;       // where "report.pdf" goes
  std::filesystem::path chartDir;  // the private folder the charts are drawn in
  std::filesystem::path fontFile;
  std::string_view detailPage;
};

// The line of a PDF report that could not be saved, whatever stopped it.
inline void printPdfFailure(std::FILE* out, std::string_view reason) {
  std::fprintf(out, "Can`t save pdf %.*s\n", static_cast<int>(reason.size()), reason.data());
}

// Draws the charts into the chart folder and writes the report, printing what fails to `out`
// (printPdfFailure), and removes the chart files it placed.
using WritePdf = void(std::FILE* out, const PdfJob& job);
// In this process (kestrun_report).
WritePdf writePdf;

inline constexpr const char* pdfModuleFile = "kestrun-pdf.so";
// The module's entry point, a WritePdf. Its name carries the version of this interface, so
// that a module built against another one is refused by name instead of being called wrongly.
inline constexpr const char* pdfEntry = "kestrun_pdf_v2";

}  // namespace kestrun::report
