/*
 * Checks the charts in two ways. The ChartMath tests call the fitting, range and tick functions
 * directly and compare numbers. The DrawChart tests write a PNG into a temporary folder, load it
 * through Image and count pixels by colour, so they depend on the exact colours and on the 1754 by
 * 400 size. What drawChart prints is captured as well, since a successful drawing prints nothing
 * and problems are told there.
 */
#include "report/chart.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>

#include "report_fixtures.h"
#include "support/temp_dir.h"

namespace {
using namespace kestrun;
using report::chart::Range;

// Written as 0xRRGGBB to match what Image::at returns. Changing a colour in the drawing code means
// changing it here as well.
constexpr std::uint32_t white = 0xFFFFFF, mainBlue = 0x0074D9, linGreen = 0x00D965,
                        polyPink = 0xD90074, dashGrey = 0x6E808B, textGrey = 0x333333;

// A PNG read back, pixels as 0xRRGGBB.
class Image {
 public:
  // Cairo gives back a surface in an error state, not a null pointer, when the file can't be read.
  // Check ok() before asking for pixels.
  explicit Image(const std::string& file) : s_(cairo_image_surface_create_from_png(file.c_str())) {}
  ~Image() { cairo_surface_destroy(s_); }
  bool ok() const { return cairo_surface_status(s_) == CAIRO_STATUS_SUCCESS; }
  int width() const { return cairo_image_surface_get_width(s_); }
  int height() const { return cairo_image_surface_get_height(s_); }
  // Has no bounds check, so x and y must lie inside the image. Rows are found through the stride
  // because cairo may pad them beyond the width.
  std::uint32_t at(int x, int y) const {
    const unsigned char* row =
        cairo_image_surface_get_data(s_) + y * cairo_image_surface_get_stride(s_);
    // Cairo stores such a pixel as one 32-bit number in the machine's byte order, so the mask
    // removes the top byte and leaves the colour.
    return reinterpret_cast<const std::uint32_t*>(row)[x] & 0xFFFFFF;
  }
  // Counts exact matches only, so the softened edge pixels of a line are missed; countBlend is for
  // those.
  int countInRow(int y, std::uint32_t colour) const {
    int n = 0;
    for (int x = 0; x < width(); ++x) n += at(x, y) == colour;
    return n;
  }
  int countInColumn(int x, std::uint32_t colour) const {
    int n = 0;
    for (int y = 0; y < height(); ++y) n += at(x, y) == colour;
    return n;
  }
  int count(std::uint32_t colour) const {
    int n = 0;
    for (int y = 0; y < height(); ++y) n += countInRow(y, colour);
    return n;
  }
  // Pixels that are `colour` laid over white at half strength or more (antialiased lines).
  int countBlend(std::uint32_t colour) const {
    // Works in doubles so that the differences below may be negative and the division isn't cut.
    auto ch = [](std::uint32_t c, int shift) { return double((c >> shift) & 0xFF); };
    int n = 0;
    for (int y = 0; y < height(); ++y) {
      for (int x = 0; x < width(); ++x) {
        std::uint32_t p = at(x, y);
        if (p == white) continue;
        // Strength from the channel that differs most from white.
        int s = ch(colour, 16) < ch(colour, 8) ? (ch(colour, 16) < ch(colour, 0) ? 16 : 0)
                                               : (ch(colour, 8) < ch(colour, 0) ? 8 : 0);
        // For linGreen the red channel is 0 and so tells the most. A red of 102 gives a = 153 /
        // 255 = 0.6, and the pixel matches if green is near 0.6 * 217 + 0.4 * 255 = 232 and blue
        // near 163. The colour must not be white, or the divisor would be zero.
        double a = (255 - ch(p, s)) / (255 - ch(colour, s));
        bool match = a >= 0.5 && a <= 1.01;
        for (int c : {16, 8, 0})
          match = match && std::abs(ch(p, c) - (a * ch(colour, c) + (1 - a) * 255)) < 4;
        n += match;
      }
    }
    return n;
  }
  // The rows holding the most pixels of `colour`, top to bottom.
  std::vector<int> fullestRows(std::uint32_t colour, int atLeast) const {
    // Neighbouring rows are listed separately, so a line two pixels thick would give two entries.
    std::vector<int> rows;
    for (int y = 0; y < height(); ++y)
      if (countInRow(y, colour) >= atLeast) rows.push_back(y);
    return rows;
  }

 private:
  cairo_surface_t* s_;
};

// Returns what drawChart printed, so an empty string means that it had nothing to report.
std::string draw(const testkit::TempDir& dir, const std::vector<double>& data,
                 const std::string& name = "c.png") {
  testkit::Captured out;
  report::drawChart(out.file(), "Scenario time, ms", data, dir.path() / name);
  return out.text();
}

TEST(ChartMath, FitsLeaveTheLastSampleOut) {
  // The outlier 1000 would bend both fits badly if it counted. Without it the four other points
  // lie on 10x, and position 5 must give 50.
  std::vector<double> data{10, 20, 30, 40, 1000};
  auto line = report::chart::fitLine(data);
  auto cubic = report::chart::fitCubic(data);
  ASSERT_TRUE(line && cubic);
  for (int x = 1; x <= 5; ++x) {
    EXPECT_NEAR(line->at(x), 10.0 * x, 1e-9) << x;
    EXPECT_NEAR(cubic->at(x), 10.0 * x, 1e-9) << x;
  }
  // A true cubic over many positions comes back whole despite the large powers.
  std::vector<double> big;
  // The product runs from left to right and starts with a double, so x * x is never worked out as
  // an int, which 100000 squared would overflow.
  for (int x = 1; x <= 100000; ++x) big.push_back(1e-12 * x * x * x - 3e-7 * x * x + 5);
  // An extra value far off the curve, there to be left out by the fit.
  big.push_back(-1);
  auto c = report::chart::fitCubic(big);
  ASSERT_TRUE(c);
  for (double x : {1.0, 5e4, 1e5 + 1}) {
    EXPECT_NEAR(c->at(x), 1e-12 * x * x * x - 3e-7 * x * x + 5, 1e-6) << x;
  }

  // Flat samples give exactly flat fits, so the range stays at width 0.
  std::vector<double> flat{7, 7, 7, 7, 7, 7, 7};
  EXPECT_EQ(report::chart::fitLine(flat)->at(7), 7);
  EXPECT_EQ(report::chart::fitCubic(flat)->at(7), 7);
  // Too few samples for a fit.
  EXPECT_FALSE(report::chart::fitLine({1, 2}));
  // Three samples leave two after the last is dropped, just enough for a line. By the same count a
  // cubic needs five samples, so four are refused.
  EXPECT_TRUE(report::chart::fitLine({1, 2, 3}));
  EXPECT_FALSE(report::chart::fitCubic({1, 2, 3, 4}));
}

TEST(ChartMath, ValueRangeRoundsOutToTheStep) {
  struct Case {
    double lo, hi, min, max;
  } cases[] = {{101, 349, 100, 350},   {1000, 1250, 1000, 1250}, {3, 7, 3, 7},
               {0, 100000, 0, 100000}, {12, 13, 12, 13},         {5, 5.5, 5, 5.5}};
  for (const Case& c : cases) {
    // The ends move outwards to a multiple of the step: a width of 248 has step 10, so 101 to 349
    // becomes 100 to 350. Ends already on a multiple stay.
    Range r = report::chart::valueRange(c.lo, c.hi);
    EXPECT_NEAR(r.min, c.min, 1e-9) << c.lo << ".." << c.hi;
    EXPECT_NEAR(r.max, c.max, 1e-9) << c.lo << ".." << c.hi;
  }
  // Both results are a tenth of the largest power of ten within the width: 100 for 248, and 1e10
  // for 5e10. A width of 0 has step 0, and the range of equal values then has no number as its
  // width, which the drawing code has to notice.
  EXPECT_EQ(report::chart::roundingStep(248), 10);
  EXPECT_EQ(report::chart::roundingStep(5e10), 1e9);
  EXPECT_EQ(report::chart::roundingStep(0), 0);
  EXPECT_TRUE(
      std::isnan(report::chart::valueRange(4, 4).max - report::chart::valueRange(4, 4).min));
}

TEST(ChartMath, TicksFromMinimumToMaximum) {
  // s = 30 px per tick: (380 - 60) / 30 gives 10 steps of 10.
  EXPECT_EQ(report::chart::ticks({0, 100}, 380, 10),
            (std::vector<double>{0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
  // Steps are rounded up to a hundredth of the range's own step.
  std::vector<double> t = report::chart::ticks({100, 350}, 180, 10);  // k = 4, step 62.5
  EXPECT_EQ(t, (std::vector<double>{100, 163, 225, 288, 350}));
  // No room for intermediate ticks.
  EXPECT_EQ(report::chart::ticks({0, 5}, 70, 10), (std::vector<double>{0, 5}));
}

TEST(DrawChart, SeriesColoursDashesAndAxis) {
  testkit::TempDir dir;
  // Plateaus at 150 and 400 between a lone minimum and a lone maximum.
  std::vector<double> data{100};
  // Two runs of 200 equal samples in 402 make each plateau nearly half the plot wide, well past
  // the 600 pixels asked for below.
  data.insert(data.end(), 200, 150);
  data.insert(data.end(), 200, 400);
  data.push_back(500);
  EXPECT_EQ(draw(dir, data), "");
  Image img(dir.file("c.png"));
  ASSERT_TRUE(img.ok());
  EXPECT_EQ(img.width(), 1754);
  EXPECT_EQ(img.height(), 400);
  for (auto [x, y] : {std::pair{0, 0}, {1753, 0}, {0, 399}, {1753, 399}, {3, 200}, {900, 398}})
    EXPECT_EQ(img.at(x, y), white) << x << "," << y;

  // Each plateau of the main series is one long horizontal run of its colour.
  std::vector<int> blue = img.fullestRows(mainBlue, 600);
  ASSERT_EQ(blue.size(), 2u);
  // Minimum and maximum lines: dashes of 5 pixels from the plot's left edge (x = 5).
  std::vector<int> dashed = img.fullestRows(dashGrey, 600);
  ASSERT_EQ(dashed.size(), 2u);
  // Rows count downwards, so the smaller number is the higher line, and blue[0] is the plateau at
  // 400.
  EXPECT_LT(dashed[0], blue[0]);  // maximum above the plateaus
  EXPECT_GT(dashed[1], blue[1]);  // minimum below them
  // The pattern repeats every 10 pixels from x = 5: at 605 the remainder is 0 and the dash is on,
  // at 610 it is 5 and the gap begins.
  for (int x = 605; x < 905; ++x) {
    bool on = (x - 5) % 10 < 5;
    EXPECT_EQ(img.at(x, dashed[1]), on ? dashGrey : white) << x;
  }
  // Both trend lines are drawn.
  EXPECT_GT(img.countBlend(linGreen), 1000);
  EXPECT_GT(img.countBlend(polyPink), 1000);
  // The value axis: one long vertical line near the right edge.
  int axis = -1;
  for (int x = 1500; x < 1754; ++x)
    if (img.countInColumn(x, textGrey) > 300) axis = x;
  EXPECT_GT(axis, 1600);
  EXPECT_LT(axis, 1720);
  EXPECT_EQ(img.at(axis + 3, dashed[0]), textGrey) << "tick mark at the maximum";
  // The legend's frame starts at the plot's left edge.
  EXPECT_GT(img.countInColumn(5, textGrey), 10);
}

TEST(DrawChart, ZeroRangeWritesAWhiteImage) {
  for (const std::vector<double>& data : {std::vector<double>{0, 0, 0, 0, 0, 0},
                                          std::vector<double>{42}, std::vector<double>{9, 9}}) {
    // A new folder for each data set, so an image from the round before can't pass for this one.
    testkit::TempDir dir;
    // Equal samples have no height to draw over. The message is printed, but a blank image of full
    // size is still written.
    EXPECT_EQ(draw(dir, data), "nan y-range delta\n");
    Image img(dir.file("c.png"));
    ASSERT_TRUE(img.ok());
    EXPECT_EQ(img.width(), 1754);
    EXPECT_EQ(img.height(), 400);
    EXPECT_EQ(img.count(white), 1754 * 400);
  }
}

TEST(DrawChart, FewSamplesDrawWithoutTheUndefinedFits) {
  struct Case {
    std::vector<double> data;
    bool line, cubic;
  } cases[] = {{{3, 8}, false, false},
               {{3, 8, 5}, true, false},
               {{3, 8, 5, 9}, true, false},
               {{3, 8, 5, 9, 4}, true, true}};
  // The line appears from three samples on and the cubic from five. Missing lines are checked
  // against the same limit of 300 pixels, not against zero.
  for (const Case& c : cases) {
    testkit::TempDir dir;
    EXPECT_EQ(draw(dir, c.data), "");
    Image img(dir.file("c.png"));
    ASSERT_TRUE(img.ok());
    EXPECT_GT(img.countBlend(mainBlue), 300) << c.data.size();
    EXPECT_EQ(img.countBlend(linGreen) > 300, c.line) << c.data.size();
    EXPECT_EQ(img.countBlend(polyPink) > 300, c.cubic) << c.data.size();
  }
}

TEST(DrawChart, FailedWritesLeaveNoFile) {
  testkit::TempDir dir;
  // A plain file used as a folder in the path makes the write fail for any user, root included.
  testkit::writeAll(dir.file("plain"), "x");
  testkit::Captured out;
  report::drawChart(out.file(), "t", {1, 2, 3}, dir.path() / "plain" / "c.png");
  EXPECT_EQ(out.text(), "c.png: Not a directory\n");

  {
    testkit::ReadOnlyDir ro(dir.path());
    // Some users, such as root, can write despite the permission bits, so the check runs only
    // where the restriction really holds.
    if (ro.effective()) {
      testkit::Captured out2;
      report::drawChart(out2.file(), "t", {1, 2, 3}, dir.path() / "c.png");
      EXPECT_TRUE(out2.text() == "c.png: Permission denied\n" ||
                  out2.text() == "c.png: Operation not permitted\n")
          << out2.text();
    }
  }
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    left.push_back(e.path().filename());
  // Neither failed attempt may leave a chart or a half-written file.
  EXPECT_EQ(left, std::vector<std::string>{"plain"});

  testkit::Captured out3;
  // A missing font must stop the drawing before d.png appears, though this folder could take the
  // file.
  report::drawChart(out3.file(), "t", {1, 2, 3}, dir.path() / "d.png", dir.path() / "no-font.ttf");
  EXPECT_NE(out3.text().find("no-font.ttf: cannot load font"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "d.png"));
}

TEST(DrawChart, ReplacesAnExistingFileWhole) {
  testkit::TempDir dir;
  // Long enough that old bytes would remain behind the new image if the file were written over
  // without being cut or replaced.
  testkit::writeAll(dir.file("c.png"), std::string(100000, 'x'));
  EXPECT_EQ(draw(dir, {1, 5, 2, 8, 3}), "");
  EXPECT_TRUE(Image(dir.file("c.png")).ok());
  // Masking with perms::all compares just the read, write and execute bits: the owner may write,
  // the rest may read.
  EXPECT_EQ(std::filesystem::status(dir.file("c.png")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
}

}  // namespace
