// The PDF report: the results page and the chart pages.
// Internal to src/report: not for use outside it.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string_view>
#include <vector>

#include "report/chart.h"
#include "report/output.h"

namespace kestrun::report {

inline constexpr const char* productDomain = "kestrun.example";
inline constexpr const char* productSite = "https://kestrun.example";

// Writes "report.pdf" into `dir` and removes the chart files it placed, which are in
// `chartDir`. A report that cannot be saved prints "Can`t save pdf <reason>" to `out`.
// A non-empty `detailPage` (lines of fixed-width text) follows the first page.
void printPdf(std::FILE* out, const ScenarioOutput& output, const std::vector<ChartData>& charts,
              const std::filesystem::path& dir, const std::filesystem::path& chartDir,
              std::string_view detailPage = {});
// The charts in `dir` beside the report.
inline void printPdf(std::FILE* out, const ScenarioOutput& output,
                     const std::vector<ChartData>& charts, const std::filesystem::path& dir = ".") {
  printPdf(out, output, charts, dir, dir);
}

}  // namespace kestrun::report
