// The PDF job as the run hands it to the module: charts drawn, the report written, and the
// chart files gone afterwards whether the report could be saved or not.
#include "report/pdf_job.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "report/chart.h"
#include "report_fixtures.h"
#include "support/temp_dir.h"

namespace kestrun::report {
namespace {

namespace fs = std::filesystem;

TEST(PdfJob, ChartsAreDrawnIntoThePdfAndTheirFilesRemoved) {
  testkit::TempDir dir;
  const fs::path charts = dir.path() / "charts";
  fs::create_directory(charts);
  const ScenarioOutput output = testkit::sampleOutput();
  const std::vector<std::int64_t> samples = {12, 15, 11, 30, 14};
  for (const fs::path& target : {dir.path(), dir.path() / "missing"}) {
    const PdfJob job{.output = output,
                     .charts = {{"Scenario", &samples, "scenario.png"}, {"m1", &samples, "m1.png"}},
                     .dir = target,
                     .chartDir = charts,
                     .fontFile = robotoMedium,
                     .detailPage = {}};
    testkit::Captured out;
    writePdf(out.file(), job);
    if (target == dir.path()) {
      EXPECT_EQ(out.text(), "");
      EXPECT_GT(fs::file_size(target / "report.pdf"), 1000u);
    } else {
      // One line, the one printPdfFailure writes, and no report.
      const std::string line = out.text();
      EXPECT_EQ(line.rfind("Can`t save pdf ", 0), 0u) << line;
      EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
      EXPECT_FALSE(fs::exists(target / "report.pdf"));
    }
    EXPECT_TRUE(fs::is_empty(charts)) << target;
  }
}

}  // namespace
}  // namespace kestrun::report
