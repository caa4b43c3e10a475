// Drawing of the frame, paragraph, gauge, line chart and bar chart into a CellBuffer.
#include "dashboard/widgets.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kestrun::dashboard {
namespace {

constexpr char32_t ellipsis = U'\u2026';
constexpr char32_t dot = U'\u2022';

void putText(CellBuffer& buf, int x, int y, std::string_view text, Attr fg, Attr bg) {
  for (char32_t c : decodeText(text)) x += buf.put(x, y, c, fg, bg);
}

}  // namespace

void Frame::draw(CellBuffer& buf) const {
  const Rect& r = area;
  if (r.w <= 0 || r.h <= 0) return;
  buf.fill(r.x, r.y, r.w, r.h, Cell{});
  int right = r.x + r.w - 1, bottom = r.y + r.h - 1;
  for (int x = r.x + 1; x < right; ++x) {
    buf.put(x, r.y, U'-', borderFg, colorDefault);
    buf.put(x, bottom, U'-', borderFg, colorDefault);
  }
  for (int y = r.y + 1; y < bottom; ++y) {
    buf.put(r.x, y, U'|', borderFg, colorDefault);
    buf.put(right, y, U'|', borderFg, colorDefault);
  }
  for (auto [x, y] : {std::pair{r.x, r.y}, {right, r.y}, {r.x, bottom}, {right, bottom}}) {
    buf.put(x, y, U'+', borderFg, colorDefault);
  }
  // The label stops short of the right corner: where it would reach the width less the two
  // corners, that cell shows "…" and the rest is dropped.
  const int room = r.w - 2;
  int used = 0;
  for (const StyledChar& c : parseStyled(label, labelFg, colorDefault)) {
    int cw = charWidth(c.ch);
    if (cw == 0) continue;
    // The strict comparison keeps one cell for the ellipsis even when the label would just fit: a
    // width of 10 gives a room of 8, so a label of 8 narrow characters shows 7 and "…".
    if (used + cw < room) {
      buf.put(r.x + 1 + used, r.y, c.ch, c.fg, c.bg);
      used += cw;
    } else {
      if (used < room) buf.put(r.x + 1 + used, r.y, ellipsis, c.fg, c.bg);
      break;
    }
  }
}

void Paragraph::draw(CellBuffer& buf) const {
  frame.draw(buf);
  const int iw = frame.innerWidth(), ih = frame.innerHeight();
  if (iw <= 0 || ih <= 0) return;
  auto cut = [&] {
    buf.put(frame.innerLeft() + iw - 1, frame.innerTop() + ih - 1, ellipsis, textFg, textBg);
  };
  int col = 0, row = 0;
  for (const StyledChar& c : parseStyled(text, textFg, textBg, true)) {
    if (c.ch == U'\n') {
      col = 0;
      if (++row >= ih) return cut();
      continue;
    }
    int cw = charWidth(c.ch);
    // A character wider than the whole inside would not fit on a fresh row either, so it is
    // dropped instead of wrapped.
    if (cw == 0 || cw > iw) continue;
    // Wrapping waits for the next character, so a line that exactly fills the row and then has a
    // line feed moves down one row, not two.
    if (col + cw > iw) {
      col = 0;
      if (++row >= ih) return cut();
    }
    buf.put(frame.innerLeft() + col, frame.innerTop() + row, c.ch, c.fg, c.bg);
    col += cw;
  }
}

void Gauge::draw(CellBuffer& buf) const {
  frame.draw(buf);
  const int iw = frame.innerWidth();
  if (iw <= 0 || frame.innerHeight() <= 0) return;
  const int y = frame.innerTop();
  std::int64_t p = std::clamp<std::int64_t>(percent, 0, 100);
  // Rounds down: 30 columns at 45 percent give 1350 / 100, so 13 filled cells. The label below
  // prints the unclamped number, so 150 shows "150%" on a full bar.
  int filled = static_cast<int>(iw * p / 100);
  buf.fill(frame.innerLeft(), y, filled, 1, Cell{U' ', colorDefault, barColor});
  std::string label = std::to_string(percent) + "%";
  int start = std::max(0, (iw - static_cast<int>(label.size())) / 2) + 1;
  for (std::size_t j = 0; j < label.size(); ++j) {
    int c = start + static_cast<int>(j);
    if (c >= iw) break;
    // The percentage takes the bar's colour where the cell to its left is filled.
    Attr bg = c - 1 < filled ? barColor : colorDefault;
    buf.put(frame.innerLeft() + c, y, static_cast<unsigned char>(label[j]), percentColor, bg);
  }
}

std::string formatAxisValue(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", v);
  std::string s = text;
  // 999.99 has 6 characters and stays as it is, while 1000 would print as "1000.00" and becomes
  // "1.00e+03".
  if (s.size() > 6 && !(v < 0)) {
    std::snprintf(text, sizeof text, "%.2e", v);
    s = text;
  }
  return s;
}

std::vector<std::string> LineChart::valueLabels() const {
  const int axisHeight = frame.innerHeight() - 2;
  // One label for every second row: an axis height of 10 gives 5 labels, which for a range of 0 to
  // 10 read 0, 2, 4, 6 and 8. The top of the range itself gets no label.
  const int count = (axisHeight + 1) / 2;
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(formatAxisValue(bottom_ + i * (top_ - bottom_) / count));
  }
  return out;
}

void LineChart::draw(CellBuffer& buf) {
  frame.draw(buf);
  const int iw = frame.innerWidth(), ih = frame.innerHeight();
  if (data.empty() || iw <= 0 || ih < 3) return;

  // The first draw that has data and room decides for good whether labels are automatic. Labels
  // set after that are overwritten with indexes if there were none at that moment.
  if (!sawPoints_) {
    sawPoints_ = true;
    autoLabels_ = labels.empty();
  }
  if (autoLabels_) {
    labels.clear();
    for (std::size_t i = 0; i < data.size(); ++i) labels.push_back(std::to_string(i));
  }

  // The plot's width depends on the value labels, which depend on the range, so the range is taken
  // over the full inside width. A point that is scanned but ends up beyond the plot can still
  // widen it.
  const std::size_t scanned = std::min(data.size(), static_cast<std::size_t>(iw));
  auto [lo, hi] = std::minmax_element(data.begin(), data.begin() + scanned);
  double margin = 0.2 * (*hi - *lo);
  // The initial infinities make the first finite data set both ends: 10 to 20 gives a margin of 2
  // and a range of 8 to 22. A later 21 changes nothing, but 23 with the same low of 10 moves the
  // top to 25.6.
  if (*lo < bottom_) bottom_ = *lo - margin;
  if (*hi > top_) top_ = *hi + margin;

  const int axisHeight = ih - 2;
  const double step = (top_ - bottom_) / axisHeight;
  std::vector<std::string> values = valueLabels();
  int labelSpace = 0;
  for (const auto& v : values) labelSpace = std::max(labelSpace, static_cast<int>(v.size()));
  const int axisWidth = iw - labelSpace - 1;
  const int originX = frame.innerLeft() + labelSpace;
  const int originY = frame.innerTop() + ih - 2;
  const int labelRow = frame.innerTop() + ih - 1;
  if (axisWidth <= 0) return;

  buf.put(originX, originY, U'+', axesColor, colorDefault);
  for (int x = originX + 1; x <= originX + axisWidth - 1; ++x) {
    buf.put(x, originY, U'-', axesColor, colorDefault);
  }
  for (int y = originY - axisHeight; y < originY; ++y) buf.put(originX, y, U'|', axesColor, 0);
  for (std::size_t i = 0; i < values.size(); ++i) {
    putText(buf, frame.innerLeft(), originY - 2 * static_cast<int>(i), values[i], axesColor,
            colorDefault);
  }

  // Each label stands one column left of the point of the same index.
  for (std::size_t offset = 0; offset < labels.size();) {
    int w = textWidth(decodeText(labels[offset]));
    if (static_cast<int>(offset) + w > axisWidth) break;
    putText(buf, originX + static_cast<int>(offset), labelRow, labels[offset], axesColor,
            colorDefault);
    offset += static_cast<std::size_t>(w) + 2;
  }

  // Equal values give a zero margin and an empty range, hence a zero step to divide by: the axes
  // and labels stay, without points.
  if (!(top_ > bottom_)) return;
  const std::size_t shown = std::min(data.size(), static_cast<std::size_t>(axisWidth));
  for (std::size_t i = 0; i < shown; ++i) {
    double k = std::floor((data[i] - bottom_) / step + 0.5);
    // NaN and infinity have no row. The clamp below also runs on the double, before the cast,
    // because a huge value would not fit an int.
    if (!std::isfinite(k)) continue;
    // A value at the very top of the range would land on the border: keep it inside.
    double row = std::clamp<double>(originY - 1 - k, originY - axisHeight, originY - 1);
    buf.put(originX + 1 + static_cast<int>(i), static_cast<int>(row), dot, pointColor,
            colorDefault);
  }
}

void BarChart::draw(CellBuffer& buf) {
  frame.draw(buf);
  const int iw = frame.innerWidth(), ih = frame.innerHeight();
  if (iw <= 0 || ih < 2) return;
  const int left = frame.innerLeft();
  const int footRow = frame.innerTop() + ih - 2;
  putText(buf, left, frame.innerTop() + ih - 1, dataLabel, dataLabelColor, colorDefault);
  if (!value) return;

  const auto v = static_cast<double>(*value);
  // After this a first value of 0 sets the maximum back to 0 and a negative one leaves it at -1 or
  // below zero. Neither is positive, so the division below is skipped and the height stays 0.
  if (maximum_ == 0) maximum_ = -1;
  if (v > maximum_) maximum_ = v;
  const int rows = ih - 1;
  const int width = std::min(barWidth, iw);
  int height = 0;
  if (maximum_ > 0) {
    // With 8 rows and a maximum of 200 a row stands for 25, so 50 fills 2 rows and 24 fills none.
    height = static_cast<int>(std::clamp(std::floor(v / (maximum_ / rows)), 0.0, double(rows)));
  }
  buf.fill(left, footRow - height + 1, width, height, Cell{U' ', colorDefault, barColor});

  std::u32string text = decodeText(std::to_string(*value));
  // 123456 has 6 digits for 5 cells and becomes "1234…".
  if (static_cast<int>(text.size()) > barWidth) {
    text.resize(barWidth - 1);
    text += ellipsis;
  }
  int x = left + (barWidth - static_cast<int>(text.size())) / 2;
  Attr bg = height != 0 ? barColor : colorDefault;
  for (char32_t c : text) {
    if (x >= left + width) break;
    x += buf.put(x, footRow, c, valueColor, bg);
  }
}

}  // namespace kestrun::dashboard
