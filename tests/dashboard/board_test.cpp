// The five widgets as drawn into the cell buffer, tick by tick.
#include "dashboard/board.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {
using namespace kestrun::dashboard;

// Rows and columns of the fixed layout.
constexpr int titleRow = 1, gaugeRow = 4, originRow = 18, axisLabelRow = 19, logRow = 22;
// barLeft is the first column inside the average's frame, which spans columns 101 to 108. barFoot
// is the bar's lowest row and carries the number; the unit stands one row below.
constexpr int barLeft = 102, barFoot = 18;

struct Fixture {
  std::int64_t running = 3;
  std::string log;
  SampleBuffer samples;
  Dashboard board;

  explicit Fixture(std::int64_t period = -1, std::string title = "Shop", std::int64_t crt = 1500)
      : board(DashboardSources{.cpuText = "4",
                               .title = std::move(title),
                               .vusers = 10,
                               .period = std::chrono::seconds(period),
                               .critRespTime = std::chrono::milliseconds(crt),
                               .runningVusers = [this] { return running; },
                               .logText = [this] { return log; },
                               .samples = &samples}) {}

  const CellBuffer& buf() const { return board.buffer(); }
  void tick(std::int64_t n) { board.tick(n); }
  // Ticks with these samples arriving just before.
  void tickWith(std::int64_t n, std::vector<double> batch) {
    samples.append(batch);
    board.tick(n);
  }
  std::string titleText() const { return buf().text(1, titleRow, 98); }
  std::string axisLabels() const { return buf().row(axisLabelRow); }
  // The bar is painted as background colour, so one column is enough to measure its height, and
  // the row with the number on it counts too.
  int barRows() const {
    int rows = 0;
    for (int y = 1; y <= barFoot; ++y) rows += buf().at(barLeft, y).bg != colorDefault;
    return rows;
  }
  // Counts bullets in rows 7 to 17, the part of the chart above the axis line; frame and axis
  // characters differ from the bullet and do not count.
  int points() const {
    int n = 0;
    for (int y = 7; y < originRow; ++y) {
      for (int x = 0; x < 100; ++x) n += buf().at(x, y).ch == U'\u2022';
    }
    return n;
  }
};

// Strips trailing blanks alone, because leading ones carry meaning, as in the log's " >".
std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

TEST(Dashboard, TitleShowsWhatThePreviousTickLeftAndAlternatesItsColour) {
  Fixture f;
  f.tick(1);
  EXPECT_EQ(trimmed(f.titleText()), "");  // first drawing: empty texts
  EXPECT_EQ(trimmed(f.buf().text(1, logRow, 107)), "");
  // The text is set before tick 2 but read after that tick has drawn, so it appears at tick 3.
  f.log = "full load";
  f.tick(2);
  EXPECT_EQ(trimmed(f.titleText()), "CPU:4 USERS:10/3 (press Q to quit)");
  EXPECT_EQ(f.buf().at(1, titleRow).fg, colorWhite);
  // The log shows the text read one tick earlier.
  EXPECT_EQ(trimmed(f.buf().text(1, logRow, 107)), " >");
  f.tick(3);
  EXPECT_EQ(trimmed(f.buf().text(1, logRow, 107)), " > full load");

  // Drawing 2 was white, so even drawings are white and odd ones yellow. Four in a row are
  // collected to show that the alternation lasts.
  std::vector<Attr> colours;
  for (int t = 4; t <= 7; ++t) {
    f.tick(t);
    colours.push_back(f.buf().at(1, titleRow).fg);
  }
  // Drawings 3 (above) and 4..7: yellow, white, yellow, white, yellow.
  EXPECT_EQ(colours, (std::vector<Attr>{colorWhite, colorYellow, colorWhite, colorYellow}));
  EXPECT_EQ(f.buf().at(0, 0).fg, colorYellow);  // border
  // The label's first letter sits in column 3, after "+", "<" and a blank, which is why the colour
  // checks look there.
  EXPECT_EQ(f.buf().text(0, 0, 10), "+< Shop >-");
  EXPECT_EQ(f.buf().at(3, 0).fg, colorGreen);  // label
}

TEST(Dashboard, CountdownStartsAtThePeriodAndStopsAtZero) {
  struct Case {
    std::int64_t period;
    std::vector<std::string> times;  // at drawings 2, 3, ...
  };
  // A countdown stays at 0 once it gets there. A negative period such as -5 is shown unchanged and
  // does not count down; -1, the fixture's default, shows no time at all.
  for (const Case& c : std::vector<Case>{{60, {"TIME:60", "TIME:59", "TIME:58"}},
                                         {2, {"TIME:2", "TIME:1", "TIME:0", "TIME:0"}},
                                         {0, {"TIME:0", "TIME:0"}},
                                         {-5, {"TIME:-5", "TIME:-5"}}}) {
    Fixture f(c.period);
    f.tick(1);
    for (std::size_t i = 0; i < c.times.size(); ++i) {
      // Drawing 1 has an empty title, so the first expected text, i = 0, belongs to drawing 2.
      f.tick(static_cast<std::int64_t>(i) + 2);
      EXPECT_EQ(trimmed(f.titleText()), "CPU:4 USERS:10/3 " + c.times[i] + " (press Q to quit)")
          << "period " << c.period << " drawing " << i + 2;
    }
  }
}

TEST(Dashboard, EmptyTitleHasNoLabelAndTitleSpansAreColoured) {
  Fixture none(-1, "");
  none.tick(1);
  EXPECT_EQ(none.buf().text(0, 0, 5), "+----");

  // A bracketed text followed directly by parentheses is a styled span and loses its markup. With
  // a blank between them, "[x] (y)" stays as plain text.
  Fixture styled(-1, "[Shop](fg-red,bg-white) [x] (y)");
  styled.tick(1);
  EXPECT_EQ(styled.buf().text(0, 0, 20), "+< Shop [x] (y) >---");
  EXPECT_EQ(styled.buf().at(3, 0).fg, colorRed);
  EXPECT_EQ(styled.buf().at(3, 0).bg, colorWhite);
  // Column 8 is the "[" of the plain part, which keeps the usual label colour.
  EXPECT_EQ(styled.buf().at(8, 0).fg, colorGreen);
}

TEST(Dashboard, GaugeFillsTruncatedPercentAndCentresTheLabel) {
  struct Case {
    std::int64_t running;
    int filled;
    std::string label;
  };
  // The bar has 98 columns and the filled part is cut, not rounded: 30% of 98 is 29.4, giving 29,
  // and 50% gives 49.
  for (const Case& c :
       std::vector<Case>{{3, 29, "30%"}, {0, 0, "0%"}, {10, 98, "100%"}, {5, 49, "50%"}}) {
    Fixture f;
    f.running = c.running;
    f.tick(1);
    // The label's own cells count when they sit on the bar.
    int start = 1 + (98 - static_cast<int>(c.label.size())) / 2 + 1;
    // For "30%" start is 1 + 95 / 2 + 1 = 49, so the label covers columns 49 to 51.
    EXPECT_EQ(f.buf().text(start, gaugeRow, static_cast<int>(c.label.size())), c.label);
    for (std::size_t j = 0; j < c.label.size(); ++j) {
      int x = start + static_cast<int>(j);
      EXPECT_EQ(f.buf().at(x, gaugeRow).fg, colorWhite);
      // On the bar's colour when the cell to the left is filled.
      EXPECT_EQ(f.buf().at(x, gaugeRow).bg, x - 1 <= c.filled ? colorYellow : colorDefault)
          << c.label;
    }
    for (int x = 1; x <= 98; ++x) {
      bool inLabel = x >= start && x < start + static_cast<int>(c.label.size());
      if (!inLabel) {
        EXPECT_EQ(f.buf().at(x, gaugeRow).bg, x <= c.filled ? colorYellow : colorDefault) << x;
      }
    }
  }
}

TEST(Dashboard, BarColourThresholdValueAndCut) {
  struct Case {
    std::vector<double> batch;
    Attr colour;
    std::string value;
  };
  // The colour compares the exact average with the limit, while the number is cut: 1500 and 1501
  // average 1500.5, which is red but reads "1500". A value wider than the five columns keeps four
  // digits and an ellipsis.
  for (const Case& c : std::vector<Case>{{{1500, 1500}, colorGreen, "1500"},
                                         {{1500, 1501}, colorRed, "1500"},
                                         {{123456}, colorGreen, "1234…"},
                                         {{7}, colorGreen, "7"}}) {
    // The long value needs a higher limit, because 123456 against 1500 would turn the bar red.
    Fixture f(-1, "Shop", c.value == "1234…" ? 200000 : 1500);
    f.tickWith(1, c.batch);
    // After a single tick the average is also the largest so far, so the bar has its full height
    // whatever the value.
    EXPECT_EQ(f.barRows(), 18);
    EXPECT_EQ(f.buf().at(barLeft, 1).bg, c.colour);
    std::string foot = f.buf().text(barLeft, barFoot, 5);
    // A short number is padded on the left as well, so both ends have to be stripped before
    // comparing.
    EXPECT_EQ(trimmed(foot.substr(foot.find_first_not_of(' '))), c.value);
    EXPECT_EQ(f.buf().text(barLeft, barFoot + 1, 2), "ms");
    // Centred in the bar's five columns, in black on the bar.
    int offset = (5 - static_cast<int>(decodeText(c.value).size())) / 2;
    // decodeText counts characters where size() alone would count bytes: "1234…" has 7 bytes but 5
    // characters, so its offset is 0. For "7" the offset is 2.
    EXPECT_EQ(f.buf().at(barLeft + offset, barFoot).fg, colorBlack);
    EXPECT_EQ(f.buf().at(barLeft + offset, barFoot).bg, c.colour);
  }
}

TEST(Dashboard, BarScalesToTheLargestAverageAndShowsNothingForAnEmptySecond) {
  Fixture f;
  f.tickWith(1, {2000});
  EXPECT_EQ(f.barRows(), 18);
  f.tickWith(2, {500, 1500});
  // The average is 1000 and the largest so far 2000, so 1000 / (2000 / 18) gives 9 rows.
  EXPECT_EQ(f.barRows(), 9);
  EXPECT_EQ(trimmed(f.buf().text(barLeft, barFoot, 5)), "1000");
  f.tick(3);  // no samples
  // Without samples the bar and its number vanish, while the unit and the frame stay.
  EXPECT_EQ(f.barRows(), 0);
  EXPECT_EQ(trimmed(f.buf().text(barLeft, barFoot, 6)), "");
  EXPECT_EQ(f.buf().text(barLeft, barFoot + 1, 2), "ms");
  EXPECT_EQ(f.buf().text(101, 0, 8), "+Avg---+");
  f.tickWith(4, {4000});
  EXPECT_EQ(f.barRows(), 18);
  f.tickWith(5, {1000});
  EXPECT_EQ(f.barRows(), 4);  // 1000 / (4000 / 18) = 4.5
}

TEST(Dashboard, ChartRangeWidensOnlyAndLabelsItsValues) {
  Fixture f;
  f.tickWith(1, {120, 150, 180});
  // The margin is a fifth of the batch's spread on either side: 180 - 120 = 60 gives 12, hence 108
  // and 192. The batch 100 and 300 further down gives 40, hence 60 and 340.
  EXPECT_DOUBLE_EQ(f.board.chartWidget().bottom(), 108);
  EXPECT_DOUBLE_EQ(f.board.chartWidget().top(), 192);
  // Both values lie inside the present range, so it stays as it is instead of narrowing to them.
  f.tickWith(2, {110, 190});
  EXPECT_DOUBLE_EQ(f.board.chartWidget().bottom(), 108);
  EXPECT_DOUBLE_EQ(f.board.chartWidget().top(), 192);
  // Six value labels, bottom on the axis row, every second row upwards.
  EXPECT_EQ(f.buf().text(1, originRow, 6), "108.00");
  // One row is worth 84 / 12 = 7 on the labels, so two rows up reads 108 + 14 and ten rows up 108
  // + 70.
  EXPECT_EQ(f.buf().text(1, originRow - 2, 6), "122.00");
  EXPECT_EQ(f.buf().text(1, originRow - 10, 6), "178.00");
  EXPECT_EQ(f.buf().at(7, originRow).ch, U'+');
  EXPECT_EQ(f.buf().at(8, originRow).ch, U'-');
  EXPECT_EQ(f.buf().at(7, originRow - 11).ch, U'|');
  EXPECT_EQ(f.buf().at(50, originRow - 12).ch, U'-');  // the frame's top border
  // 110 sits 0.18 rows above the bottom: the row just above the axis line.
  EXPECT_EQ(f.buf().at(8, originRow - 1).ch, U'\u2022');
  EXPECT_EQ(f.buf().at(8, originRow - 1).fg, colorYellow);
  // 190: (190 - 108) / (84 / 11) = 10.7 -> 11 rows up, the top row of the inside.
  EXPECT_EQ(f.buf().at(9, originRow - 12 + 1).ch, U'\u2022');
  EXPECT_EQ(f.points(), 2);

  f.tickWith(3, {100, 300});
  EXPECT_DOUBLE_EQ(f.board.chartWidget().bottom(), 60);
  EXPECT_DOUBLE_EQ(f.board.chartWidget().top(), 340);
}

TEST(Dashboard, ValueLabelsSwitchToExponentFormAboveSixCharacters) {
  // The length is that of the form with two decimals: "1234.50" has seven characters and switches,
  // "999.99" has six and stays. The negative value here keeps its plain form despite its eight
  // characters.
  for (auto [v, text] : std::vector<std::pair<double, std::string>>{{1234.5, "1.23e+03"},
                                                                    {999.99, "999.99"},
                                                                    {0, "0.00"},
                                                                    {-1234.5, "-1234.50"},
                                                                    {12345, "1.23e+04"}}) {
    EXPECT_EQ(formatAxisValue(v), text);
  }
}

TEST(Dashboard, AxisLabelsAreAutomaticWhenTheFirstPointsFindFewSamples) {
  Fixture f;
  std::vector<double> forty(40);
  for (int i = 0; i < 40; ++i) forty[i] = 100 + i % 7;
  f.tickWith(1, forty);
  EXPECT_TRUE(f.board.chartWidget().autoLabels());
  // The axis begins after the value labels, whose width depends on the numbers, so its column is
  // searched for instead of fixed.
  int origin = 0;
  while (f.buf().at(origin, originRow).ch != U'+') ++origin;
  // Labels start one column left of their point: label "3" under point 3.
  std::string labels = trimmed(f.axisLabels().substr(origin));
  // A label is followed by two blanks, and the next one is the number of the column it starts in:
  // one digit advances by 3, two digits by 4, hence 9, 12, 16.
  EXPECT_EQ(labels.substr(0, 30), "0  3  6  9  12  16  20  24  28");

  // Later drawings keep automatic labels, numbered by the points of that drawing, even past
  // 90 samples in all.
  f.tickWith(2, std::vector<double>(60, 100));
  labels = trimmed(f.axisLabels().substr(origin));
  EXPECT_EQ(labels.substr(0, 10), "0  3  6  9");
}

TEST(Dashboard, AxisLabelsArePositionsOfTheLast90SamplesWhenTheFirstPointsFindMany) {
  Fixture f;
  std::vector<double> many(500);
  // 37 and 500 share no factor, so the 500 values are all different and cover 1000 to 1499.
  for (int i = 0; i < 500; ++i) many[i] = 1000 + (i * 37) % 500;  // labels of 8 characters
  f.tickWith(1, many);
  EXPECT_FALSE(f.board.chartWidget().autoLabels());
  int origin = 0;
  while (f.buf().at(origin, originRow).ch != U'+') ++origin;
  // The label area is as wide as its longest label, here 8 characters, starting in column 1.
  EXPECT_EQ(origin, 1 + 8);
  // The last 90 of 500 samples start at position 410. Three digits and two blanks take five
  // columns, so the labels advance by 5.
  EXPECT_EQ(trimmed(f.axisLabels().substr(origin)).substr(0, 23), "410  415  420  425  430");
  // Only the points that fit the 89 columns of the axis are drawn.
  EXPECT_EQ(98 - 8 - 1, 89);
  int drawn = 0;
  for (int x = origin + 1; x < 100; ++x) {
    for (int y = 7; y < originRow; ++y) drawn += f.buf().at(x, y).ch == U'\u2022';
  }
  EXPECT_EQ(drawn, 89);
  EXPECT_EQ(f.buf().at(origin + 88, originRow).ch, U'-');  // the axis line ends here
  EXPECT_EQ(f.buf().at(origin + 89, originRow).ch, U' ');

  f.tickWith(2, std::vector<double>(100, 1200));  // 600 samples so far
  // With 600 samples the window starts at 600 - 90 = 510.
  EXPECT_EQ(trimmed(f.axisLabels().substr(origin)).substr(0, 8), "510  515");
}

TEST(Dashboard, ASecondWithoutSamplesShowsTheChartFrameOnly) {
  Fixture f;
  f.tickWith(1, {100, 200});
  // The first tick drew points and labels, so this one also shows that they are cleared away.
  f.tick(2);
  EXPECT_EQ(f.buf().text(0, 6, 20), "+Time response ms---");
  EXPECT_EQ(f.buf().at(0, 6).fg, colorWhite);
  EXPECT_EQ(f.buf().at(1, 6).fg, colorGreen);
  for (int y = 7; y <= 19; ++y) EXPECT_EQ(trimmed(f.buf().text(1, y, 98)), "") << y;
}

TEST(Dashboard, QuitKeysEndTheRunAndOthersDoNothing) {
  for (Key k : {Key{'q'}, Key{'Q'}, Key{keyCtrlC}}) {
    Fixture f;
    f.tick(1);
    EXPECT_TRUE(f.board.key(k));
    EXPECT_TRUE(f.board.isBreaked());
    // A quit key also blanks the board; row 0, which held the frames and their labels, is empty.
    EXPECT_EQ(trimmed(f.buf().row(0)), "");
  }
  Fixture f;
  // The same 'q' with the second field set is not a quit key, and neither is a plain 'c', unlike
  // Ctrl-C.
  for (Key k : {Key{'q', true}, Key{'x'}, Key{keyEscape}, Key{'c'}}) {
    EXPECT_FALSE(f.board.key(k));
  }
  EXPECT_FALSE(f.board.isBreaked());
}

TEST(Dashboard, LayoutLeavesColumn100EmptyAndDrawsAllFiveFrames) {
  Fixture f;
  f.tickWith(1, {5});
  // The gap separates the chart, ending in column 99, from the bar's frame, starting in 101. It
  // stops at row 20 because the log's frame below runs across the full width.
  for (int y = 0; y < 21; ++y) EXPECT_EQ(f.buf().at(100, y).ch, U' ') << y;
  EXPECT_EQ(f.buf().text(0, 3, 8), "+VUsers-");
  EXPECT_EQ(f.buf().text(0, 21, 5), "+Log-");
  EXPECT_EQ(f.buf().at(108, 23).ch, U'+');
  EXPECT_EQ(f.buf().at(99, 20).ch, U'+');
  EXPECT_EQ(f.buf().at(108, 20).ch, U'+');
}

// A terminal narrower than the layout keeps every figure: the bar moves to the right edge and
// the widgets on its left give up columns; a wide one gets the full layout back.
TEST(Dashboard, NarrowTerminalKeepsTheBarOnScreen) {
  // 10 columns is there to reach the lower limit: the layout does not shrink below minLayoutWidth.
  for (int columns : {80, 50, 10}) {
    SCOPED_TRACE(columns);
    Fixture f;
    f.tickWith(1, {7});
    f.board.fitWidth(columns);
    const int w = std::max(columns, minLayoutWidth);
    ASSERT_EQ(f.buf().width(), w);
    // The bar's frame keeps its 8 columns at the right edge; at a width of 80 it starts in column
    // 72.
    const int bar = w - 8;
    EXPECT_EQ(f.buf().text(bar, 0, 4), "+Avg");
    EXPECT_EQ(f.buf().text(bar + 1, barFoot + 1, 2), "ms");  // drawn at once, no tick needed
    EXPECT_EQ(f.buf().at(w - 1, 23).ch, U'+');               // the log's corner
    EXPECT_EQ(f.buf().at(bar - 2, 20).ch, U'+');             // the chart's corner
    EXPECT_EQ(f.buf().at(bar - 1, 10).ch, U' ');
    f.tickWith(2, {7});
    std::string foot = f.buf().text(bar + 1, barFoot, 5);
    EXPECT_EQ(trimmed(foot.substr(foot.find_first_not_of(' '))), "7");
  }
  Fixture f;
  f.board.fitWidth(80);
  // Growing again after a shrink restores the full layout, and the columns beyond layoutWidth stay
  // unused.
  f.board.fitWidth(200);
  f.tickWith(1, {5});
  EXPECT_EQ(f.buf().width(), layoutWidth);
  EXPECT_EQ(f.buf().text(barLeft - 1, 0, 4), "+Avg");
}

TEST(Dashboard, AverageOfABatchAddsInOrder) {
  EXPECT_DOUBLE_EQ(AvgSlice({1, 2, 3, 4}), 2.5);
  // An empty batch gives NaN, not 0, so code that shows an average has to handle the empty case
  // itself.
  EXPECT_TRUE(std::isnan(AvgSlice({})));
}

}  // namespace
