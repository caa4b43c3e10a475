// The four kinds of widget.
// Internal to src/dashboard: not for use outside it.
// Each draws itself into a CellBuffer inside its own rectangle; the chart and the bar also keep the
// state that must last from one drawing to the next.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "dashboard/cells.h"

namespace kestrun::dashboard {

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

// A rectangle with a one-cell border and a label on its top row. The inside is the
// rectangle less its border.
struct Frame {
  Rect area;
  std::string label;  // may carry colour spans
  Attr borderFg = colorWhite;
  Attr labelFg = colorWhite;

  int innerLeft() const { return area.x + 1; }
  int innerTop() const { return area.y + 1; }
  int innerWidth() const { return area.w - 2; }
  int innerHeight() const { return area.h - 2; }
  void draw(CellBuffer& buf) const;
};

// Text from the top-left inside cell, without wrapping: a line feed or a character that
// does not fit moves to the next row; with no row left, the last inside cell shows "…".
struct Paragraph {
  Frame frame;
  std::string text;  // may carry colour spans
  Attr textFg = colorWhite;
  Attr textBg = colorDefault;
  void draw(CellBuffer& buf) const;
};

// A one-row bar filled to `percent`, with the percentage centred on it.
struct Gauge {
  Frame frame;
  std::int64_t percent = 0;
  Attr barColor = colorYellow;
  Attr percentColor = colorWhite;
  void draw(CellBuffer& buf) const;
};

// Points of a series, one column each, with a value range that only widens, value labels
// on the left and axis labels below.
class LineChart {
 public:
  Frame frame;
  std::vector<double> data;
  std::vector<std::string> labels;  // ignored once automatic labels are on
  Attr axesColor = colorWhite;
  Attr pointColor = colorYellow;

  void draw(CellBuffer& buf);

  double bottom() const { return bottom_; }
  double top() const { return top_; }
  bool autoLabels() const { return autoLabels_; }
  // The value label texts for the current range, bottom first.
  std::vector<std::string> valueLabels() const;

 private:
  bool sawPoints_ = false;
  bool autoLabels_ = false;
  double bottom_ = std::numeric_limits<double>::infinity();
  double top_ = -std::numeric_limits<double>::infinity();
};

// One bar, scaled against the largest value shown so far, with its value at the foot and
// a data label below it. Without a value only the frame and the data label are drawn.
class BarChart {
 public:
  Frame frame;
  std::optional<std::int64_t> value;
  std::string dataLabel;
  Attr barColor = colorGreen;
  Attr valueColor = colorBlack;
  Attr dataLabelColor = colorWhite;
  static constexpr int barWidth = 5;

  void draw(CellBuffer& buf);
  double maximum() const { return maximum_; }

 private:
  double maximum_ = 0;
};

// The value label text: two decimals, or exponent form when that is longer than 6
// characters and the value is not negative.
std::string formatAxisValue(double v);

}  // namespace kestrun::dashboard
