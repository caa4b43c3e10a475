// SVG charts drawn as text: axes with round ticks, polylines and bars with their titles.
#include "report/svg_chart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "text/markup.h"

namespace kestrun::report::svg {
namespace {

using text::markupEscaped;

// Builds each chart as one string: an HTML figure around an inline SVG. lineChart and barChart
// work alike: open starts the figure, the largest value goes to valueAxis, which draws the grid
// and returns the top of the scale, and that top then turns values into heights. Text and shapes
// are appended in painting order, so what comes later lies on top. The sizes here are viewBox
// units, shared by the drawing code.
constexpr double width = 640, height = 230;
constexpr double left = 52, right = 12, top = 28, bottom = 32;
// The plot is 576 by 170 units; the margins around it hold the title, the tick labels and the
// units.
constexpr double plotW = width - left - right, plotH = height - top - bottom;

std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// Leaves the svg and figure tags open: the caller appends the closing ones after its last shape.
std::string open(const std::string& id, const std::string& title) {
  return "<figure class=\"chart\" id=\"" + markupEscaped(id) +
         "\"><svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + num(width) + " " +
         num(height) + "\" role=\"img\" aria-label=\"" + markupEscaped(title) +
         "\"><text class=\"title\" x=\"" + num(left) + "\" y=\"18\">" + markupEscaped(title) +
         "</text>";
}

// The value axis with its grid, for values from 0 to `highest`; returns the top of the axis.
double valueAxis(std::string& out, double highest, const std::string& unit) {
  const std::vector<double> ticks = niceTicks(highest, 5);
  // The scale ends at the last tick, not at the highest value: a highest of 42 gives ticks 0 to 50
  // and a top of 50.
  const double top_ = ticks.back() > 0 ? ticks.back() : 1;
  for (double t : ticks) {
    // SVG's y grows downwards, so heights are taken off the plot's bottom edge at 198: with a top
    // of 50, 25 lies at 198 - 85 = 113.
    const double y = top + plotH - t / top_ * plotH;
    out += "<line class=\"grid\" x1=\"" + num(left) + "\" x2=\"" + num(left + plotW) + "\" y1=\"" +
           num(y) + "\" y2=\"" + num(y) + "\"/><text class=\"tick\" x=\"" + num(left - 6) +
           "\" y=\"" + num(y + 4) + "\" text-anchor=\"end\">" + shortNumber(t) + "</text>";
  }
  out +=
      "<text class=\"unit\" x=\"4\" y=\"" + num(top - 8) + "\">" + markupEscaped(unit) + "</text>";
  return top_;
}

}  // namespace

std::vector<double> niceTicks(double highest, int count) {
  // Zero, negative, NaN and infinite input would break the logarithm or the loop below; an axis
  // from 0 to 1 also gives callers a top they can divide by.
  if (!(highest > 0) || !std::isfinite(highest)) return {0, 1};
  const double rough = highest / std::max(1, count);
  // For 42 and 5 marks rough is 8.4 and power 1; 1, 2 and 5 fall short, so the step is 10.
  const double power = std::pow(10.0, std::floor(std::log10(rough)));
  double step = power;
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (m * power >= rough) {
      step = m * power;
      break;
    }
  std::vector<double> ticks;
  // Stops at the first tick that reaches `highest`, so the last one may lie past it. Multiplying
  // instead of adding keeps rounding errors from piling up.
  for (int i = 0; ticks.empty() || ticks.back() < highest; ++i) ticks.push_back(step * i);
  return ticks;
}

std::string shortNumber(double v) {
  char buf[32];
  // Rounding to two decimals would turn such a value into 0, so it keeps two significant digits
  // instead. At the other end 1234567 becomes 1.23M.
  if (v != 0 && std::fabs(v) < 0.01)
    std::snprintf(buf, sizeof buf, "%.2g", v);
  else if (std::fabs(v) >= 1e6)
    std::snprintf(buf, sizeof buf, "%.3gM", v / 1e6);
  else
    std::snprintf(buf, sizeof buf, "%.6g", std::round(v * 100) / 100);
  return buf;
}

std::string lineChart(const std::string& id, const std::string& title, const std::string& unit,
                      const std::vector<double>& times, const std::vector<Series>& series) {
  std::string out = open(id, title);
  // Gaps are left out of the maximum; without a finite value it stays 0 and the axis runs from 0
  // to 1.
  double highest = 0;
  for (const Series& s : series)
    for (double v : s.values)
      if (std::isfinite(v)) highest = std::max(highest, v);
  const double top_ = valueAxis(out, highest, unit);
  // `times` must ascend, since its last entry sets the scale. The floor of one second avoids
  // dividing by zero when the only point is at 0.
  const double last = times.empty() ? 1 : std::max(times.back(), 1.0);
  auto x = [&](double t) { return left + t / last * plotW; };
  auto y = [&](double v) { return top + plotH - v / top_ * plotH; };
  for (double t : niceTicks(last, 8)) {
    // niceTicks may go past the end: for 42 seconds it gives 50 too, which would fall outside the
    // plot.
    if (t > last) break;
    out += "<text class=\"tick\" x=\"" + num(x(t)) + "\" y=\"" + num(top + plotH + 16) +
           "\" text-anchor=\"middle\">" + shortNumber(t) + "</text>";
  }
  out += "<text class=\"unit\" x=\"" + num(left + plotW) + "\" y=\"" + num(height - 2) +
         "\" text-anchor=\"end\">s</text>";
  // One polyline per stretch of values.
  for (const Series& s : series) {
    std::string points;
    std::size_t drawn = 0;
    // Ends the current stretch. Values 3, 4, NaN, 5, 6 give two polylines; a leading or repeated
    // NaN finds `points` empty and adds none.
    auto flush = [&] {
      if (!points.empty())
        out += "<polyline class=\"line\" data-series=\"" + markupEscaped(s.name) + "\" stroke=\"" +
               s.color + "\" points=\"" + points + "\"/>";
      points.clear();
    };
    for (std::size_t i = 0; i < times.size() && i < s.values.size(); ++i) {
      if (!std::isfinite(s.values[i])) {
        flush();
        continue;
      }
      if (!points.empty()) points += ' ';
      points += num(x(times[i])) + "," + num(y(s.values[i]));
      ++drawn;
    }
    flush();
    out += "<!-- " + std::to_string(drawn) + " points -->";
  }
  // Hover: a column per point whose title gives every series' value there.
  const double column = times.size() > 1 ? plotW / static_cast<double>(times.size() - 1) : plotW;
  // Columns are centred on their points and meet halfway between them: 5 evenly spaced points get
  // 144 units each, a single point the whole plot width.
  for (std::size_t i = 0; i < times.size(); ++i) {
    std::string text = shortNumber(times[i]) + " s";
    for (const Series& s : series)
      if (i < s.values.size())
        text += "\n" + s.name + ": " +
                (std::isfinite(s.values[i]) ? shortNumber(s.values[i]) + " " + unit : "-");
    // The text is escaped here as a whole, so names and unit go into it raw; escaping them earlier
    // would do it twice.
    out += "<rect class=\"hover\" x=\"" + num(x(times[i]) - column / 2) + "\" y=\"" + num(top) +
           "\" width=\"" + num(column) + "\" height=\"" + num(plotH) + "\"><title>" +
           markupEscaped(text) + "</title></rect>";
  }
  out += "</svg><figcaption>";
  for (const Series& s : series)
    out += "<span class=\"key\"><span class=\"swatch\" style=\"background:" + s.color +
           "\"></span>" + markupEscaped(s.name) + "</span>";
  out += "</figcaption></figure>\n";
  return out;
}

std::string barChart(const std::string& id, const std::string& title, const std::string& unit,
                     const std::vector<Bar>& bars, const std::string& color) {
  std::string out = open(id, title);
  double highest = 0;
  for (const Bar& b : bars) highest = std::max(highest, b.value);
  const double top_ = valueAxis(out, highest, unit);
  const double w = bars.empty() ? plotW : plotW / static_cast<double>(bars.size());
  // Thins the axis labels when bars are many: 40 bars label every fifth, 15 or fewer label each
  // one.
  const std::size_t labelEvery = std::max<std::size_t>(1, bars.size() / 8);
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const double h = bars[i].value / top_ * plotH;
    const double x = left + w * static_cast<double>(i);
    out += "<rect class=\"bar\" fill=\"" + color + "\" x=\"" + num(x) + "\" y=\"" +
           num(top + plotH - h) + "\" width=\"" + num(std::max(w - 1, 1.0)) + "\" height=\"" +
           num(h) + "\"><title>" + markupEscaped(bars[i].label) + ": " +
           shortNumber(bars[i].value) + " " + markupEscaped(unit) + "</title></rect>";
    if (i % labelEvery == 0)
      out += "<text class=\"tick\" x=\"" + num(x) + "\" y=\"" + num(top + plotH + 16) + "\">" +
             markupEscaped(bars[i].label) + "</text>";
  }
  out += "</svg></figure>\n";
  return out;
}

}  // namespace kestrun::report::svg
