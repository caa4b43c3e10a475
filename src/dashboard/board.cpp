// The board's widgets made, laid out to the terminal's width and refreshed from the samples.
#include "dashboard/board.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kestrun::dashboard {

// Turns the load's figures into five widgets painted on one cell buffer. Each tick sets the gauge,
// bar and chart from the sources and paints the widgets, and only then rewrites the title and log
// texts, so those two reach the buffer one tick later. A width change moves the frames, replaces
// the buffer and paints at once, without taking new samples.
double AvgSlice(const std::vector<double>& values) {
  double sum = 0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

namespace {

Paragraph titleUI(const std::string& title) {
  Paragraph p;
  p.frame = {{0, 0, 100, 3}, title.empty() ? "" : "< " + title + " >", colorYellow, colorGreen};
  p.textFg = colorWhite;
  return p;
}

Gauge gaugeUI() {
  Gauge g;
  g.frame = {{0, 3, 100, 3}, "VUsers", colorWhite, colorCyan};
  g.barColor = colorYellow;
  g.percentColor = colorWhite;
  return g;
}

LineChart chartUI() {
  LineChart c;
  c.frame = {{0, 6, 100, 15}, "Time response ms", colorWhite, colorGreen};
  c.axesColor = colorWhite;
  c.pointColor = colorYellow;
  return c;
}

BarChart barUI() {
  BarChart b;
  b.frame = {{101, 0, 8, 21}, "Avg", colorWhite, colorGreen};
  b.dataLabel = "ms";
  b.valueColor = colorBlack;
  b.dataLabelColor = colorWhite;
  return b;
}

Paragraph logUI() {
  Paragraph p;
  p.frame = {{0, 21, 109, 3}, "Log", colorYellow, colorGreen};
  p.textFg = colorWhite;
  return p;
}

}  // namespace

// src_ is declared before the widgets and period_, so it is filled first; they must read src_,
// because the parameter has been moved from by then.
Dashboard::Dashboard(DashboardSources sources)
    : src_(std::move(sources)),
      title_(titleUI(src_.title)),
      gauge_(gaugeUI()),
      chart_(chartUI()),
      bar_(barUI()),
      log_(logUI()),
      period_(src_.period) {}

void Dashboard::fitWidth(int columns) {
  const int w = std::clamp(columns, minLayoutWidth, layoutWidth);
  // The buffer starts at layoutWidth, so a terminal of 109 columns or more returns here and
  // nothing is painted before the first tick.
  if (w == buffer_.width()) return;
  const int barWidth = bar_.frame.area.w;
  // At 80 columns, left is 80 - 8 - 1 = 71 and the bar takes columns 72 to 79.
  const int left = w - barWidth - 1;  // one blank column before the bar, as in the full layout
  title_.frame.area.w = left;
  gauge_.frame.area.w = left;
  chart_.frame.area.w = left;
  bar_.frame.area.x = left + 1;
  log_.frame.area.w = w;
  buffer_ = CellBuffer(w, layoutHeight);
  draw();
}

void Dashboard::draw() {
  buffer_.clear();
  title_.draw(buffer_);
  gauge_.draw(buffer_);
  chart_.draw(buffer_);
  bar_.draw(buffer_);
  log_.draw(buffer_);
}

void Dashboard::refresh() {
  // At least one user, since this is the divisor below.
  std::int64_t vusers = src_.vusers < 1 ? 1 : src_.vusers;
  std::int64_t running = src_.runningVusers ? src_.runningVusers() : 0;
  // Whole-number division drops the fraction: 1 of 3 users gives 33. More running than configured
  // gives over 100.
  gauge_.percent = running * 100 / vusers;

  SampleBatch batch = src_.samples ? src_.samples->takeNew() : SampleBatch{};

  // A second without samples has no average: the bar then shows its frame and data label
  // only, and its running maximum stays as it was.
  if (batch.pack.empty()) {
    bar_.value.reset();
  } else {
    double avg = AvgSlice(batch.pack);
    bar_.barColor = avg > static_cast<double>(src_.critRespTime.count()) ? colorRed : colorGreen;
    constexpr double limit = 9.2e18;  // inside int64 whatever the rounding
    // The figure is cut towards zero but the colour used the full average: with a limit of 12 ms,
    // 12.9 shows as 12 in red.
    bar_.value = static_cast<std::int64_t>(std::trunc(std::clamp(avg, -limit, limit)));
  }

  chart_.labels.clear();
  // A total of 100 gives the labels 10 to 99. The test also keeps the unsigned subtraction from
  // wrapping.
  if (batch.total > 90) {
    for (std::uint64_t i = batch.total - 90; i < batch.total; ++i) {
      chart_.labels.push_back(std::to_string(i));
    }
  }
  chart_.data = std::move(batch.pack);
  draw();
}

void Dashboard::titleHandler(std::int64_t count) {
  std::int64_t running = src_.runningVusers ? src_.runningVusers() : 0;
  std::string text = "CPU:" + src_.cpuText + " USERS:" + std::to_string(src_.vusers) + "/" +
                     std::to_string(running);
  if (src_.period != std::chrono::seconds(-1)) text += " TIME:" + std::to_string(period_.count());
  title_.text = text + " (press Q to quit)";
  // Counted down after the text is built, so the first title has the full period; it stops at 0.
  if (period_ > std::chrono::seconds(0)) --period_;
  title_.textFg = count % 2 != 0 ? colorWhite : colorYellow;
}

void Dashboard::logHandler() {
  log_.text = " > " + (src_.logText ? src_.logText() : "");
}

void Dashboard::tick(std::int64_t count) {
  refresh();
  titleHandler(count);
  logHandler();
}

bool Dashboard::key(const Key& k) {
  if (k.alt) return false;
  if (k.code != 'q' && k.code != 'Q' && k.code != keyCtrlC) return false;
  buffer_.clear();
  isBreaked_ = true;
  return true;
}

}  // namespace kestrun::dashboard
