// The end-of-run report: aggregation, console summary and, on request, charts and PDF.
// report turns the results of a run into what people read: the console report, the per-step detail,
// the PDF with its charts, the HTML page and JUnit XML.
// May use: base, results, scenario, text.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string_view>

#include "report/chart.h"
#include "report/output.h"
#include "report/pdf.h"
#include "report/pdf_job.h"
#include "results/summary.h"
#include "scenario/model.h"

namespace kestrun::report {

// What the run hands to the report: the run's summary (made from a copy of the registry, so
// passes that outlive the load still register while the report runs, and never wait on it)
// and what the report shows beside it.
struct RunFacts {
  const scenario::EX& ex;
  std::int64_t vusers;
  const results::Summary& summary;
  bool isPdf;
  // With -detail, the per-step table, printed in the PDF on a page after the first.
  std::string_view detailPage = {};
};

// Where "report.pdf" goes (the chart images are drawn in a private folder of their own), and
// the font of the charts.
struct ReportFiles {
  std::filesystem::path dir = ".";
  std::filesystem::path fontFile = robotoMedium;
};

// Gives the charts' and the PDF's writer when the report needs it; nullptr when there is none,
// after printing why.
using FindPdfWriter = std::function<WritePdf*(std::FILE* out)>;

// Prints the console report (or "no result") to `out`; with `isPdf` also has the charts drawn
// and the PDF report written into `files.dir` by the writer `findPdfWriter` gives.
void PrintResults(std::FILE* out, const RunFacts& facts, const ReportFiles& files,
                  const FindPdfWriter& findPdfWriter);
// The same, the charts and the PDF made in this process (kestrun_report).
void PrintResults(std::FILE* out, const RunFacts& facts, const ReportFiles& files = {});

}  // namespace kestrun::report
