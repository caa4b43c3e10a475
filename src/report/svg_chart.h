// Charts as inline SVG for the HTML report: lines over time and a histogram's bars.
// Internal to src/report: not for use outside it.
// They have axes, and hover titles that give the values.
#pragma once

#include <string>
#include <vector>

namespace kestrun::report::svg {

struct Series {
  std::string name;
  std::string color;           // CSS colour
  std::vector<double> values;  // one per point; NaN: no value (the line breaks)
};

// Lines over `times` (seconds from the run's start), the value axis from 0. `id` names the
// chart in the page; `unit` follows the values in the hover text.
std::string lineChart(const std::string& id, const std::string& title, const std::string& unit,
                      const std::vector<double>& times, const std::vector<Series>& series);

struct Bar {
  std::string label;  // the bucket, for the axis and the hover text
  double value = 0;
};
std::string barChart(const std::string& id, const std::string& title, const std::string& unit,
                     const std::vector<Bar>& bars, const std::string& color);

// Axis marks for 0 to `highest`: 1, 2 or 5 times a power of ten apart, about `count` of them.
std::vector<double> niceTicks(double highest, int count);
// A number as the axis shows it: few digits, no trailing zeros.
std::string shortNumber(double v);

}  // namespace kestrun::report::svg
