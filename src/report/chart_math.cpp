// The fits, value range and ticks of a chart. Eigen stays in this one file.
#include <Eigen/QR>
#include <algorithm>
#include <cmath>

#include "report/chart.h"

namespace kestrun::report::chart {
namespace {

// All of the first n - 1 samples equal: both fits are that value exactly, so a flat series
// keeps a range of width 0 instead of one of rounding noise.
bool flatFit(const std::vector<double>& data, std::size_t k) {
  // The comparison is exact on purpose: samples that differ even slightly go through the real fit.
  return std::all_of(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(k),
                     [&](double v) { return v == data[0]; });
}

}  // namespace

// Positions 1..k are standardised to mean 0 and deviation 1 before fitting. Samples 1, 2, 3 and a
// fourth, ignored one give mu 2, sigma 0.816, slope 0.816 and intercept 2, so at(3) is 3.
std::optional<Line> fitLine(const std::vector<double>& data) {
  if (data.size() < 3) return std::nullopt;
  const std::size_t k = data.size() - 1;
  const double kd = static_cast<double>(k);
  Line line;
  line.mu = (kd + 1) / 2;  // mean of 1..k
  double var = 0;
  for (std::size_t i = 1; i <= k; ++i) var += (i - line.mu) * (i - line.mu);
  line.sigma = std::sqrt(var / kd);
  if (flatFit(data, k)) {
    line.intercept = data[0];
    return line;
  }
  double su = 0, sy = 0, suy = 0, suu = 0;
  for (std::size_t i = 1; i <= k; ++i) {
    double u = (static_cast<double>(i) - line.mu) / line.sigma;
    double y = data[i - 1];
    su += u;
    sy += y;
    suy += u * y;
    suu += u * u;
  }
  line.slope = (kd * suy - sy * su) / (kd * suu - su * su);
  line.intercept = sy / kd - line.slope * su / kd;
  return line;
}

std::optional<Cubic> fitCubic(const std::vector<double>& data) {
  if (data.size() < 5) return std::nullopt;
  const std::size_t k = data.size() - 1;
  Cubic cubic;
  cubic.centre = (static_cast<double>(k) + 1) / 2;
  // Maps positions 1..k onto -1..1, so that the powers of t stay of similar size: for k = 9,
  // centre 5 and scale 4 turn 1 into -1 and 9 into 1.
  cubic.scale = std::max(1.0, (static_cast<double>(k) - 1) / 2);
  if (flatFit(data, k)) {
    cubic.c[0] = data[0];
    return cubic;
  }
  Eigen::MatrixXd a(static_cast<Eigen::Index>(k), 4);
  Eigen::VectorXd y(static_cast<Eigen::Index>(k));
  for (std::size_t i = 0; i < k; ++i) {
    double t = (static_cast<double>(i + 1) - cubic.centre) / cubic.scale;
    auto r = static_cast<Eigen::Index>(i);
    a(r, 0) = 1;
    a(r, 1) = t;
    a(r, 2) = t * t;
    a(r, 3) = t * t * t;
    y(r) = data[i];
  }
  // With more rows than unknowns, the QR solve returns the least-squares coefficients, lowest
  // power first as Cubic::at expects.
  Eigen::Vector4d c = a.householderQr().solve(y);
  for (int i = 0; i < 4; ++i) cubic.c[i] = c(i);
  return cubic;
}

double roundingStep(double d) {
  for (int e = 10; e >= -300; --e) {
    // The comparison is strict: 250 exceeds 100 and gives 10, but 100 exceeds only 10 and gives 1.
    // Zero, negative and NaN widths match nothing.
    if (d > std::pow(10.0, e)) return std::pow(10.0, e - 1);
  }
  return 0;
}

Range valueRange(double lowest, double highest) {
  double r = roundingStep(highest - lowest);
  // For 12 to 262 the step is 10 and the range becomes 10 to 270. A step of 0 makes both ends NaN,
  // which drawChart tests for.
  return {r * std::floor(lowest / r), r * std::ceil(highest / r)};
}

std::vector<double> ticks(Range r, double plotHeight, double labelHeight) {
  std::vector<double> out{r.min};
  double s = labelHeight + 20;
  // For a height of 380 and labels of 10, s is 30 and k is 10. A range of 10 to 270 then has step
  // 26 and unit 1, giving 10, 36, 62 and so on to 244, then 270. With k at 1 or less only the two
  // ends remain.
  double k = std::floor((plotHeight - 2 * s) / s);
  if (k > 1) {
    double step = (r.max - r.min) / k;
    double unit = roundingStep(r.max - r.min) / 10;
    double last = std::min(k, 1024.0);
    for (int j = 1; j < last; ++j) {
      double v = step * j;
      out.push_back(r.min + (unit > 0 ? unit * std::ceil(v / unit) : v));
    }
  }
  out.push_back(r.max);
  return out;
}

}  // namespace kestrun::report::chart
