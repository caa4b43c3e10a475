// Chart images: one line chart of samples with its trend lines, written as a PNG file.
// Internal to src/report: not for use outside it.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrun::report {

inline constexpr const char* robotoMedium =
    "/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF/Roboto-Medium.ttf";

// One chart image file, named relative to the folder the charts are drawn in.
struct ChartData {
  std::string ChartFileName;
};

// Draws `data` (whole milliseconds) as a 1754 x 400 PNG at `file`. Failures are printed to
// `out` as one line each; the file is written whole or not at all.
void drawChart(std::FILE* out, const std::string& title, const std::vector<double>& data,
               const std::filesystem::path& file,
               const std::filesystem::path& fontFile = robotoMedium);

// File names for the marker charts, in the order given: the name plus ".png" when that is
// a safe, unused name; otherwise made safe and numbered so that no two charts share a file
// and none is "scenario.png".
std::vector<std::string> chartFileNames(const std::vector<std::string>& markerNames);

// The numbers behind a chart, apart from the drawing.
namespace chart {

// Least-squares straight line over the first n - 1 samples; needs n >= 3.
struct Line {
  double mu = 0, sigma = 1, slope = 0, intercept = 0;
  double at(double x) const { return slope * (x - mu) / sigma + intercept; }
};
std::optional<Line> fitLine(const std::vector<double>& data);

// Least-squares cubic over the first n - 1 samples; needs n >= 5. Fitted on a shifted and
// scaled position for accuracy; `at` takes the plain position.
struct Cubic {
  double centre = 0, scale = 1;
  double c[4] = {0, 0, 0, 0};
  double at(double x) const {
    double t = (x - centre) / scale;
    return c[0] + t * (c[1] + t * (c[2] + t * c[3]));
  }
};
std::optional<Cubic> fitCubic(const std::vector<double>& data);

// The rounding step for a value range of width d: a tenth of the largest power of ten
// (10^10 at most) below d; 0 when there is none.
double roundingStep(double d);

struct Range {
  double min = 0, max = 0;
};
// Lowest and highest value over all series, rounded out to the rounding step.
Range valueRange(double lowest, double highest);

// The value axis ticks for a rounded range and a plot of `plotHeight` pixels whose tick
// labels are `labelHeight` pixels high.
std::vector<double> ticks(Range r, double plotHeight, double labelHeight);

}  // namespace chart
}  // namespace kestrun::report
