// The charts drawn and the PDF written for one job, as the PDF module does it.
#include "report/pdf.h"
#include "report/pdf_job.h"

namespace kestrun::report {

void writePdf(std::FILE* out, const PdfJob& job) {
  std::vector<ChartData> charts;
  for (const ChartJob& chart : job.charts) {
    charts.push_back({chart.fileName});
    // As doubles one chart at a time: the run's samples are held once, in its summary.
    const std::vector<double> ms(chart.data->begin(), chart.data->end());
    drawChart(out, chart.title, ms, job.chartDir / chart.fileName, job.fontFile);
  }
  printPdf(out, job.output, charts, job.dir, job.chartDir, job.detailPage);
}

}  // namespace kestrun::report
