// Line charts drawn with Cairo and FreeType: axes, labels, samples and trend lines, as PNG.
#include "report/chart.h"

#include <cairo-ft.h>
#include <cairo.h>
#include <fcntl.h>
#include <ft2build.h>
#include <sys/stat.h>
#include <unistd.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "base/result.h"
#include "report/handles.h"
#include "report/text.h"

namespace kestrun::report {
namespace {

// Draws one series of samples with its fitted line and cubic into an in-memory image and writes it
// out as a PNG. drawChart first fixes the value range over samples and fits, then measures text to
// settle the Plot, whose px and py turn positions and values into pixels for the curves and ticks.
// The drawing helpers share one cairo context and leave their colour and line width behind, so
// each sets its own; the font size set before the axis must hold until the legend changes it.
constexpr int imageWidth = 1754;
constexpr int imageHeight = 400;
constexpr int inset = 5;
// Font sizes in pixels: points at 92 dpi, with the em at points * 92 / 64.
constexpr double axisFontPx = 10 * 92.0 / 64;
constexpr double legendFontPx = 8 * 92.0 / 64;

struct Rgb {
  int r, g, b;
};
constexpr Rgb white{255, 255, 255};
constexpr Rgb textGrey{51, 51, 51};
constexpr Rgb mainBlue{0, 116, 217};
constexpr Rgb linGreen{0, 217, 101};
constexpr Rgb polyPink{217, 0, 116};
constexpr Rgb minMaxGrey{110, 128, 139};

void setColour(cairo_t* cr, Rgb c) {
  cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0);
}

// The FreeType library and face live as long as cairo keeps the font face.
struct FtHolder {
  FtLibrary lib;
  FtFace face;  // freed before the library
};
const cairo_user_data_key_t ftKey{};

// Ownership moves in steps: the holder owns library and face until cairo accepts it as user data,
// and only then is it released, so that the deleter runs with the end of the font face. On a
// failed attach the locals go in reverse order, the cairo font face before the FreeType face it
// uses.
Result<CairoFontFace> loadFont(const std::filesystem::path& file) {
  auto holder = std::make_unique<FtHolder>();
  FT_Library lib = nullptr;
  if (FT_Init_FreeType(&lib) != 0) return Failure::fatal("cannot start FreeType");
  holder->lib.reset(lib);
  FT_Face face = nullptr;
  if (FT_New_Face(lib, file.c_str(), 0, &face) != 0)
    return Failure::fatal(file.string() + ": cannot load font");
  holder->face.reset(face);
  CairoFontFace ff(cairo_ft_font_face_create_for_ft_face(face, 0));
  auto release = [](void* p) { delete static_cast<FtHolder*>(p); };
  if (cairo_font_face_set_user_data(ff.get(), &ftKey, holder.get(), release) !=
      CAIRO_STATUS_SUCCESS)
    return Failure::fatal("cannot attach font");
  holder.release();
  return ff;
}

std::string label(double v) {
  return fixed2(v);
}

cairo_text_extents_t extents(cairo_t* cr, const std::string& s) {
  cairo_text_extents_t e;
  cairo_text_extents(cr, s.c_str(), &e);
  return e;
}

// Pixel geometry of the plot area. Sample positions run from 1 to n, so px needs n of at least 2,
// and py needs range.max above range.min. Position 1 lands on left and n on right; range.min lands
// on bottom and range.max on top, as pixel rows grow downward.
struct Plot {
  int left, top, right, bottom;
  std::size_t n;
  chart::Range range;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  // Rounds up to a whole pixel: three samples over a width of 5 land at offsets 0, 3 (from 2.5)
  // and 5.
  int px(std::size_t x) const {
    return left + static_cast<int>(
                      std::ceil(static_cast<double>(x - 1) / static_cast<double>(n - 1) * width()));
  }
  int py(double y) const {
    return bottom -
           static_cast<int>(std::ceil((y - range.min) / (range.max - range.min) * height()));
  }
};

// The points of a series that fall into one pixel column: the first, lowest, highest and
// last of them, which cover the same pixels as all of them.
struct Column {
  int x, first, low, high, last;
};

template <class ValueAt>
std::vector<Column> columns(const Plot& p, ValueAt valueAt) {
  std::vector<Column> cols;
  for (std::size_t x = 1; x <= p.n; ++x) {
    int cx = p.px(x), cy = p.py(valueAt(x));
    if (cols.empty() || cols.back().x != cx) {
      cols.push_back({cx, cy, cy, cy, cy});
    } else {
      Column& c = cols.back();
      // These compare pixel rows, so low is the smaller row, the one nearer the top edge.
      c.low = std::min(c.low, cy);
      c.high = std::max(c.high, cy);
      c.last = cy;
    }
  }
  return cols;
}

// Joins the points of a series in order. When there are more points than pixel columns,
// each column is filled from its lowest to its highest point and to the previous column's
// last one: the same pixels as the joined line, without stroking a path that doubles back
// on itself hundreds of times (which costs a second per chart).
template <class ValueAt>
void drawSeries(cairo_t* cr, const Plot& p, ValueAt valueAt, Rgb colour) {
  std::vector<Column> cols = columns(p, valueAt);
  setColour(cr, colour);
  // Fewer columns than samples means that at least two samples share one. With 2049 samples over
  // 1024 pixels, samples 2 and 3 both have offset 1.
  if (cols.size() < p.n) {
    for (std::size_t i = 0; i < cols.size(); ++i) {
      const Column& c = cols[i];
      int top = std::min(c.low, c.high), bottom = std::max(c.low, c.high);
      if (i > 0) {
        top = std::min(top, cols[i - 1].last);
        bottom = std::max(bottom, cols[i - 1].last);
      }
      cairo_rectangle(cr, c.x, top, 1, bottom - top + 1);
    }
    cairo_fill(cr);
    return;
  }
  for (std::size_t i = 0; i < cols.size(); ++i) {
    // Half a pixel puts a line of width 1 on the pixel centre, so that a level run covers one row
    // instead of blurring over two.
    double x = cols[i].x + 0.5;
    if (i == 0) {
      cairo_move_to(cr, x, cols[i].first + 0.5);
    } else {
      cairo_line_to(cr, x, cols[i].first + 0.5);
    }
  }
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
}

void strokeFlat(cairo_t* cr, const Plot& p, double v) {
  // Whole-pixel ends, so that dashes and gaps cover whole pixels.
  double y = p.py(v) + 0.5;
  cairo_move_to(cr, p.px(1), y);
  cairo_line_to(cr, p.px(p.n), y);
  setColour(cr, minMaxGrey);
  cairo_set_line_width(cr, 1);
  double dash[] = {5, 5};
  cairo_set_dash(cr, dash, 2, 0);
  cairo_stroke(cr);
  // The dash pattern stays in the context, and the axis and legend strokes that follow would come
  // out dashed without this reset.
  cairo_set_dash(cr, nullptr, 0, 0);
}

void drawValueAxis(cairo_t* cr, const Plot& p, const std::vector<double>& ticks, double labelH,
                   double maxLabelW) {
  double axisX = p.right + 1 + 0.5;
  setColour(cr, textGrey);
  cairo_set_line_width(cr, 1);
  cairo_move_to(cr, axisX, p.bottom + 1);
  cairo_line_to(cr, axisX, p.top);
  for (double t : ticks) {
    double y = p.py(t) + 0.5;
    cairo_move_to(cr, axisX, y);
    cairo_line_to(cr, axisX + 5, y);
  }
  cairo_stroke(cr);
  for (double t : ticks) {
    cairo_move_to(cr, p.right + 1 + 10, p.py(t) + labelH / 2);
    cairo_show_text(cr, label(t).c_str());
  }
  // The axis name, turned a quarter clockwise and centred along the plot.
  const char* name = "milliseconds";
  double nameW = extents(cr, name).x_advance;
  cairo_save(cr);
  cairo_translate(cr, p.right + 1 + 20 + maxLabelW, p.top + (p.height() - nameW) / 2);
  cairo_rotate(cr, M_PI / 2);
  cairo_move_to(cr, 0, 0);
  cairo_show_text(cr, name);
  cairo_restore(cr);
}

void drawLegend(cairo_t* cr, const Plot& p, const std::string& title) {
  cairo_set_font_size(cr, legendFontPx);
  cairo_text_extents_t e = extents(cr, title);
  double w = e.x_advance, h = -e.y_bearing;
  double baseline = p.top + 5 + h;
  // The width of 40 + w is 5 before the title, w for it, 5 of gap, 20 for the sample stroke and 10
  // after it. A title 10 high puts the baseline 15 below the top and makes the box 20 high.
  cairo_rectangle(cr, p.left + 0.5, p.top + 0.5, 40 + w, baseline + 5 - p.top);
  setColour(cr, white);
  cairo_fill_preserve(cr);
  setColour(cr, textGrey);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
  cairo_move_to(cr, p.left + 5, baseline);
  cairo_show_text(cr, title.c_str());
  double y = std::round(baseline - h / 2) + 0.5;
  cairo_move_to(cr, p.left + 5 + w + 5, y);
  cairo_line_to(cr, p.left + 5 + w + 25, y);
  setColour(cr, mainBlue);
  cairo_stroke(cr);
}

// Cairo hands over the encoded image in pieces; each is added to the string behind closure, so the
// file is touched only once the PNG is complete.
cairo_status_t appendPng(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

void drawChart(std::FILE* out, const std::string& title, const std::vector<double>& data,
               const std::filesystem::path& file, const std::filesystem::path& fontFile) {
  auto font = loadFont(fontFile);
  if (!font) {
    std::fprintf(out, "%s\n", font.error().text.c_str());
    return;
  }
  CairoSurface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, imageWidth, imageHeight));
  CairoContext context(cairo_create(surface.get()));
  cairo_t* cr = context.get();
  setColour(cr, white);
  cairo_paint(cr);

  const std::size_t n = data.size();
  std::optional<chart::Line> line = chart::fitLine(data);
  std::optional<chart::Cubic> cubic = chart::fitCubic(data);
  double lowest = std::numeric_limits<double>::quiet_NaN(), highest = lowest;
  if (n > 0) {
    auto [lo, hi] = std::minmax_element(data.begin(), data.end());
    lowest = *lo;
    highest = *hi;
  }
  // py does not clamp, so the range has to take in the fits as well: they can run beyond the
  // samples.
  auto widen = [&](double v) {
    lowest = std::min(lowest, v);
    highest = std::max(highest, v);
  };
  if (line) {
    // A straight line has its extremes at its ends; the cubic can turn in between, so it is tried
    // at every position.
    widen(line->at(1));
    widen(line->at(static_cast<double>(n)));
  }
  if (cubic) {
    for (std::size_t x = 1; x <= n; ++x) widen(cubic->at(static_cast<double>(x)));
  }
  chart::Range range = chart::valueRange(lowest, highest);
  double delta = range.max - range.min;
  // A range that cannot be drawn leaves the image white, yet it is still written to the file
  // below.
  if (std::isnan(delta)) {
    std::fputs("nan y-range delta\n", out);
  } else if (std::isinf(delta)) {
    std::fputs("infinite y-range delta\n", out);
  } else {
    CairoFontOptions opts(cairo_font_options_create());
    cairo_font_options_set_hint_metrics(opts.get(), CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(opts.get(), CAIRO_HINT_STYLE_NONE);
    cairo_set_font_options(cr, opts.get());
    cairo_set_font_face(cr, font->get());
    cairo_set_font_size(cr, axisFontPx);

    double labelH = extents(cr, label(range.min)).height;
    double nameH = extents(cr, "milliseconds").height;
    int half = static_cast<int>(std::ceil(labelH / 2));
    // right stays 0 until the tick labels have been measured; the ticks need the height alone.
    // Nothing may call px before then.
    Plot p{inset, inset + half, 0, imageHeight - inset - half, n, range};
    std::vector<double> ticks = chart::ticks(range, p.height(), labelH);
    double maxLabelW = 0;
    for (double t : ticks) maxLabelW = std::max(maxLabelW, extents(cr, label(t)).x_advance);
    p.right = imageWidth - inset -
              (10 + static_cast<int>(std::ceil(maxLabelW)) +
               static_cast<int>(std::ceil(std::max(labelH, nameH))) + 10);

    // One sample gives no width; the zero range above has already caught it.
    if (n >= 2) {
      drawSeries(
          cr, p, [&](std::size_t x) { return data[x - 1]; }, mainBlue);
      if (line) {
        drawSeries(
            cr, p, [&](std::size_t x) { return line->at(double(x)); }, linGreen);
      }
      if (cubic) {
        drawSeries(
            cr, p, [&](std::size_t x) { return cubic->at(double(x)); }, polyPink);
      }
      // Flat lines: their two end points draw the same pixels and dashes as every point.
      auto [lo, hi] = std::minmax_element(data.begin(), data.end());
      // Taken from the samples again, because lowest and highest may have been widened by the
      // fits.
      strokeFlat(cr, p, *lo);
      strokeFlat(cr, p, *hi);
    }
    setColour(cr, textGrey);
    drawValueAxis(cr, p, ticks, labelH, maxLabelW);
    // Drawn last, because its white box covers the curves beneath and it switches to the smaller
    // font.
    drawLegend(cr, p, validUtf8(title));
  }

  std::string png;
  // A cairo context keeps its first error and ignores later drawing calls, so this one check
  // covers all the drawing above.
  cairo_status_t status = cairo_status(cr);
  if (status == CAIRO_STATUS_SUCCESS) {
    cairo_surface_flush(surface.get());
    status = cairo_surface_write_to_png_stream(surface.get(), appendPng, &png);
  }
  if (status != CAIRO_STATUS_SUCCESS) {
    std::fprintf(out, "%s\n", cairo_status_to_string(status));
    return;
  }
  std::string err = writeWhole(file, png);
  if (!err.empty()) std::fprintf(out, "%s\n", err.c_str());
}

}  // namespace kestrun::report
