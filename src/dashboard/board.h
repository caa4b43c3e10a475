// The five widgets of the dashboard: their layout, texts, colours and once-a-second handlers.
// Draws into a CellBuffer only; the terminal is elsewhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dashboard/cells.h"
#include "dashboard/event_loop.h"
#include "dashboard/sample_feed.h"
#include "dashboard/widgets.h"

namespace kestrun::dashboard {

// What the dashboard shows, read on the loop's thread. The two functions may be called
// while the load changes what they read; they must return whole values.
struct DashboardSources {
  std::string cpuText;                        // the processor-count text
  std::string title;                          // the scenario's title; may carry colour spans
  std::int64_t vusers = 1;                    // configured users
  std::chrono::seconds period{-1};            // test time; -1 s without one
  std::chrono::milliseconds critRespTime{0};  // a higher average turns the bar red
  std::function<std::int64_t()> runningVusers;
  std::function<std::string()> logText;
  SampleBuffer* samples = nullptr;  // the refresh takes the new samples from here
};

// The area the dashboard covers, from the top-left corner of the screen.
inline constexpr int layoutWidth = 109;
inline constexpr int layoutHeight = 24;
inline constexpr int minLayoutWidth = 40;

// The arithmetic mean: the sum, added in order, over the count. NaN for no values.
double AvgSlice(const std::vector<double>& values);

class Dashboard {
 public:
  // Builds the widgets (uiWrite); draws nothing.
  explicit Dashboard(DashboardSources sources);

  // One tick of the one-second timer: the refresh draws all five widgets, then the title
  // and log handlers update their texts for the next drawing.
  void tick(std::int64_t count);
  // Narrows the layout to a terminal of `columns` (no narrower than minLayoutWidth): the
  // average bar keeps its width at the right edge and the other widgets give up columns, so
  // no figure falls off a narrow screen. At layoutWidth or more the layout is the full one.
  void fitWidth(int columns);

  // True when the key ends the run (q, Q or Ctrl+C); it also blanks the buffer.
  bool key(const Key& k);

  const CellBuffer& buffer() const { return buffer_; }
  bool isBreaked() const { return isBreaked_; }

  const Paragraph& titleWidget() const { return title_; }
  const Gauge& gaugeWidget() const { return gauge_; }
  const LineChart& chartWidget() const { return chart_; }
  const BarChart& barWidget() const { return bar_; }
  const Paragraph& logWidget() const { return log_; }

 private:
  void refresh();
  void draw();  // the five widgets as they stand
  void titleHandler(std::int64_t count);
  void logHandler();

  DashboardSources src_;
  CellBuffer buffer_{layoutWidth, layoutHeight};
  Paragraph title_;
  Gauge gauge_;
  LineChart chart_;
  BarChart bar_;
  Paragraph log_;
  std::chrono::seconds period_;  // the title's countdown
  bool isBreaked_ = false;
};

}  // namespace kestrun::dashboard
