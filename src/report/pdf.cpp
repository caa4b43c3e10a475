// The PDF written with libharu: a page model in millimetres, the results page, the chart pages.
#include "report/pdf.h"

#include <hpdf.h>
#include <hpdf_doc.h>
#include <hpdf_objects.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "report/handles.h"
#include "report/pdf_job.h"
#include "report/text.h"
#include "text/utf8.h"

namespace kestrun::report {
namespace {

constexpr double k = 72.0 / 25.4;  // points per millimetre
// The page size in points is that of A4; divided by `k` it gives about 210 by 297 mm, and the
// margin about 10 mm. Positions in the page model are in millimetres and are multiplied by `k`
// where they are handed to the library.
constexpr double pageWidthPt = 595.28;
constexpr double pageHeightPt = 841.89;
constexpr double pageW = pageWidthPt / k;
constexpr double pageH = pageHeightPt / k;
constexpr double margin = 28.35 / k;
constexpr const char* reportName = "Kestrun report";

// Components run from 0 to 255 and are divided by 255 when drawn. The default is black.
struct Rgb {
  int r = 0, g = 0, b = 0;
};
constexpr Rgb grey{128, 128, 128};

// The core fonts take Windows-1252 bytes; what that code page lacks becomes "?".
std::string toWinAnsi(std::string_view utf8) {
  // Entry i is the character of byte 0x80 + i; a 0 marks a byte without one.
  static constexpr char16_t high[32] = {
      0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
  std::string out;
  for (char32_t cp : text::decodeUtf8(utf8)) {
    char b = '?';
    // In these ranges the byte equals the code point. Control characters, line breaks and tabs
    // among them, fall outside and end up as "?". Each code point yields exactly one byte.
    if ((cp >= 0x20 && cp < 0x7F) || (cp >= 0xA0 && cp <= 0xFF)) {
      b = static_cast<char>(cp);
    } else {
      for (int i = 0; i < 32; ++i) {
        // The check for 0 keeps U+0000 from matching an unassigned entry. It becomes "?", so the
        // result holds no zero byte that would cut it short when passed on as a C string.
        if (high[i] != 0 && high[i] == cp) b = static_cast<char>(0x80 + i);
      }
    }
    out.push_back(b);
  }
  return out;
}

// A PDF text string: UTF-16BE behind a byte-order mark.
std::string toUtf16Be(std::string_view utf8) {
  std::string out = "\xFE\xFF";
  auto unit = [&](char32_t u) {
    out.push_back(static_cast<char>(u >> 8));
    out.push_back(static_cast<char>(u & 0xFF));
  };
  for (char32_t cp : text::decodeUtf8(utf8)) {
    // Code points above U+FFFF need a surrogate pair. U+1F600 leaves 0xF600: its upper bits, 0x3D,
    // give 0xD83D and its lower ten bits, 0x200, give 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

// The first error the PDF library reported; it calls back from C, so nothing is thrown.
struct PdfError {
  // A code of 0 means no error so far. `context` isn't filled by the callback but by `printPdf`,
  // with the name of the chart it failed to load.
  HPDF_STATUS code = 0;
  HPDF_STATUS detail = 0;
  std::string context;
};

// `data` is the `PdfError` given to `HPDF_New`. The first error is kept because later ones tend to
// follow from it.
void onError(HPDF_STATUS code, HPDF_STATUS detail, void* data) {
  auto* e = static_cast<PdfError*>(data);
  if (e->code == 0) {
    e->code = code;
    e->detail = detail;
  }
}

std::string describe(const PdfError& e) {
  std::string what;
  switch (e.code) {
    case HPDF_INVALID_PNG_IMAGE:
    case HPDF_LIBPNG_ERROR:
      what = "not a readable PNG image";
      break;
    case HPDF_FILE_OPEN_ERROR:
    case HPDF_FILE_IO_ERROR:
      // For file errors the detail is taken as an `errno` value; 0 would give a misleading system
      // message, so it gets a general text.
      what = e.detail != 0 ? std::strerror(static_cast<int>(e.detail)) : "file error";
      break;
    case HPDF_FAILD_TO_ALLOC_MEM:
      what = "out of memory";
      break;
    default: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "PDF writer error 0x%04X/%u", static_cast<unsigned>(e.code),
                    static_cast<unsigned>(e.detail));
      what = buf;
    }
  }
  return e.context.empty() ? what : e.context + ": " + what;
}

// A page model in millimetres from the top-left corner: a current position, margins,
// cells with alignment and line ends, automatic page breaks, and a header and footer run
// on every page.
class Writer {
 public:
  // The writer borrows the document: the caller frees it and must not use the writer after that.
  Writer(HPDF_Doc doc) : doc_(doc) {}

  // Both must be set before the first page is added: calling an empty `std::function` throws.
  std::function<void()> header, footer;
  double x = margin, y = margin;
  double lMargin = margin, tMargin = margin, rMargin = margin;
  int pageNo = 0;

  // The document keeps its error state, so one check after a series of calls is enough.
  bool failed() const { return HPDF_GetError(doc_) != HPDF_OK; }

  // Replaces all three flags, so an empty style means regular. The letters may come in any order;
  // "M" wins over the other two when the font is picked.
  void setFont(std::string_view style, double sizePt) {
    st_.bold = style.find('B') != std::string_view::npos;
    st_.italic = style.find('I') != std::string_view::npos;
    st_.mono = style.find('M') != std::string_view::npos;
    st_.sizePt = sizePt;
  }
  void setFontSize(double sizePt) { st_.sizePt = sizePt; }
  void setTextColour(Rgb c) { st_.text = c; }
  void setDrawColour(Rgb c) { st_.draw = c; }
  void setLineWidth(double mm) { st_.lineWidth = mm; }
  // The current position moves only if it would lie left of the new margin. Before the first page
  // there is nothing to move, as `addPage` sets the position itself.
  void setLeftMargin(double m) {
    lMargin = m;
    if (pageNo > 0 && x < m) x = m;
  }
  void setRightMargin(double m) { rMargin = m; }

  // Expects bytes from `toWinAnsi`, not UTF-8, and measures in the current font. The library
  // answers in thousandths of the font size: 5000 at 12 pt is 60 pt, or about 21.2 mm.
  double stringWidth(const std::string& winAnsi) {
    HPDF_TextWidth tw =
        HPDF_Font_TextWidth(font(), reinterpret_cast<const HPDF_BYTE*>(winAnsi.data()),
                            static_cast<HPDF_UINT>(winAnsi.size()));
    return tw.width * st_.sizePt / 1000 / k;
  }

  // The footer of the page being left is drawn first, while `page_` still refers to it. Header and
  // footer change font and colours, so the caller's style is saved before both, restored for the
  // header to start from, and restored again after it. A cell that breaks the page in mid-text
  // thus goes on in its own style.
  void addPage() {
    const State saved = st_;
    if (pageNo > 0) {
      inFooter_ = true;
      footer();
      inFooter_ = false;
    }
    page_ = HPDF_AddPage(doc_);
    HPDF_Page_SetWidth(page_, pageWidthPt);
    HPDF_Page_SetHeight(page_, pageHeightPt);
    ++pageNo;
    x = lMargin;
    y = tMargin;
    st_ = saved;
    inHeader_ = true;
    header();
    inHeader_ = false;
    st_ = saved;
  }

  // `addPage` draws a footer only on leaving a page, so the last page gets its footer here. Call
  // it once, when all content is placed.
  void close() {
    if (pageNo == 0) addPage();
    inFooter_ = true;
    footer();
    inFooter_ = false;
  }

  // A cell without border or fill. A width of 0 reaches the right margin; `ln` 1 moves to
  // the start of the next line, 0 to the right of the cell.
  void cell(double w, double h, std::string_view text, char align, int ln,
            const char* link = nullptr) {
    // Cells may reach down to about 277 mm: one of 6 mm at 272 mm goes to the next page. `x` is
    // kept, so a row broken between two cells continues in its column. Header and footer are
    // exempt: the footer lies below that limit, and a break from within either would call
    // `addPage` again without end.
    if (y + h > pageH - 2 * margin && !inHeader_ && !inFooter_) {
      double keepX = x;
      addPage();
      x = keepX;
    }
    if (w == 0) w = pageW - rMargin - x;
    if (!text.empty()) {
      std::string t = toWinAnsi(text);
      double sw = stringWidth(t);
      // Left and right alignment keep a padding of a tenth of the margin, about 1 mm; centring
      // ignores it. Text wider than the cell isn't clipped, so callers shorten it with `fit` where
      // that can happen.
      double dx = align == 'R' ? w - margin / 10 - sw : align == 'C' ? (w - sw) / 2 : margin / 10;
      double fontMm = st_.sizePt / k;
      HPDF_Page_BeginText(page_);
      HPDF_Page_SetFontAndSize(page_, font(), static_cast<HPDF_REAL>(st_.sizePt));
      HPDF_Page_SetRGBFill(page_, st_.text.r / 255.0f, st_.text.g / 255.0f, st_.text.b / 255.0f);
      // PDF coordinates rise from the bottom of the page, so `y` is subtracted from the page
      // height. The baseline lies 0.3 of the font size below the cell's middle, which makes the
      // letters look centred in it.
      HPDF_Page_TextOut(page_, static_cast<HPDF_REAL>((x + dx) * k),
                        static_cast<HPDF_REAL>(pageHeightPt - (y + h / 2 + 0.3 * fontMm) * k),
                        t.c_str());
      HPDF_Page_EndText(page_);
      if (link != nullptr) {
        // The clickable area covers the drawn text, one font size high around the cell's middle,
        // not the whole cell.
        double top = y + h / 2 - fontMm / 2;
        HPDF_Rect r{static_cast<HPDF_REAL>((x + dx) * k),
                    static_cast<HPDF_REAL>(pageHeightPt - (top + fontMm) * k),
                    static_cast<HPDF_REAL>((x + dx + sw) * k),
                    static_cast<HPDF_REAL>(pageHeightPt - top * k)};
        HPDF_Annotation a = HPDF_Page_CreateURILinkAnnot(page_, r, link);
        HPDF_LinkAnnot_SetBorderStyle(a, 0, 0, 0);
      }
    }
    // Remembered for `ln`, which without an argument moves down by this height.
    lastH_ = h;
    if (ln == 1) {
      x = lMargin;
      y += h;
    } else {
      x += w;
    }
  }

  // A line break: down by `h`, or by the last cell's height when `h` is negative.
  void ln(double h = -1) {
    x = lMargin;
    y += h < 0 ? lastH_ : h;
  }

  void line(double x1, double y1, double x2, double y2) {
    HPDF_Page_SetRGBStroke(page_, st_.draw.r / 255.0f, st_.draw.g / 255.0f, st_.draw.b / 255.0f);
    HPDF_Page_SetLineWidth(page_, static_cast<HPDF_REAL>(st_.lineWidth * k));
    HPDF_Page_MoveTo(page_, static_cast<HPDF_REAL>(x1 * k),
                     static_cast<HPDF_REAL>(pageHeightPt - y1 * k));
    HPDF_Page_LineTo(page_, static_cast<HPDF_REAL>(x2 * k),
                     static_cast<HPDF_REAL>(pageHeightPt - y2 * k));
    HPDF_Page_Stroke(page_);
  }

  // The library places an image by its lower-left corner, hence `iy + h`; `ix` and `iy` name the
  // upper-left one.
  void image(HPDF_Image img, double ix, double iy, double w, double h) {
    HPDF_Page_DrawImage(page_, img, static_cast<HPDF_REAL>(ix * k),
                        static_cast<HPDF_REAL>(pageHeightPt - (iy + h) * k),
                        static_cast<HPDF_REAL>(w * k), static_cast<HPDF_REAL>(h * k));
  }

 private:
  // The style that `addPage` saves and restores as a whole. A new style setting belongs here, or a
  // header could leak it into the text. The font size is in points, the line width in millimetres.
  struct State {
    bool bold = false, italic = false, mono = false;
    double sizePt = 12;
    Rgb text, draw;
    double lineWidth = 0.567 / k;
  };

  HPDF_Font font() {
    static constexpr const char* names[5] = {"Helvetica", "Helvetica-Bold", "Helvetica-Oblique",
                                             "Helvetica-BoldOblique", "Courier"};
    // Bold adds 1 and italic 2, so "BI" picks entry 3; the monospaced font has the one style at 4.
    // Fonts are fetched on first use and kept for the document.
    int i = st_.mono ? 4 : (st_.bold ? 1 : 0) + (st_.italic ? 2 : 0);
    if (fonts_[i] == nullptr) fonts_[i] = HPDF_GetFont(doc_, names[i], "WinAnsiEncoding");
    return fonts_[i];
  }

  HPDF_Doc doc_;
  HPDF_Page page_ = nullptr;
  HPDF_Font fonts_[5] = {};
  State st_;
  double lastH_ = 0;
  bool inHeader_ = false, inFooter_ = false;
};

// UTF-16 text contains zero bytes ("A" is 00 41), so it can't go through a function that takes a C
// string. It is added to the dictionary as a binary object with its length instead. `doc->info`
// must exist already.
void setInfo(HPDF_Doc doc, const char* key, std::string_view utf8) {
  std::string s = toUtf16Be(utf8);
  HPDF_Dict_Add(doc->info, key,
                HPDF_Binary_New(doc->mmgr, reinterpret_cast<HPDF_BYTE*>(s.data()),
                                static_cast<HPDF_UINT>(s.size())));
}

void setDocumentInfo(HPDF_Doc doc, const ScenarioOutput& o) {
  // Creates the information dictionary, which the text strings are then added to.
  HPDF_SetInfoAttr(doc, HPDF_INFO_PRODUCER, "Kestrun with Haru Free PDF Library");
  // Still null when the attribute above could not be set; there is then nothing to add the texts
  // to.
  if (doc->info == nullptr) return;
  setInfo(doc, "Title", o.title);
  setInfo(doc, "Creator", std::string(productDomain) + " \xC2\xA9");
  setInfo(doc, "Subject", reportName);
  setInfo(doc, "Author", o.author);
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  // Local time, written without an offset from UTC, which the blank stands for. A leap second, 60,
  // is lowered to 59 to stay in the range of a PDF date.
  HPDF_Date d{t.tm_year + 1900,
              t.tm_mon + 1,
              t.tm_mday,
              t.tm_hour,
              t.tm_min,
              t.tm_sec > 59 ? 59 : t.tm_sec,
              ' ',
              0,
              0};
  HPDF_SetInfoDateAttr(doc, HPDF_INFO_CREATION_DATE, d);
}

// `text` shortened with an ellipsis until it is at most `maxMm` wide in the current font:
// at its end, or in its middle so that both ends of a marker name stay readable. Text
// that fits is returned unchanged.
std::string fit(Writer& w, std::string_view text, double maxMm, bool middle) {
  // The font must be set before the call, since the width depends on it.
  if (w.stringWidth(toWinAnsi(text)) <= maxMm) return std::string(text);
  std::u32string cps = text::decodeUtf8(text);
  // Drops one code point per round, so no UTF-8 sequence is split, and measures again. In the
  // middle mode "abcdef" loses its "d" and becomes "ab…cef"; at the end it becomes "abcde…".
  while (!cps.empty()) {
    cps.erase(middle ? cps.size() / 2 : cps.size() - 1, 1);
    std::size_t at = middle ? cps.size() / 2 : cps.size();
    std::string s = encodeUtf8(std::u32string_view(cps).substr(0, at)) + "\u2026" +
                    encodeUtf8(std::u32string_view(cps).substr(at));
    if (w.stringWidth(toWinAnsi(s)) <= maxMm) return s;
  }
  // Nothing fitted, so the ellipsis stands alone, even if it is itself wider than `maxMm`.
  return "\u2026";
}

// Expects an open page and the title's font already set. The margins it changes stay in force
// afterwards, so later footers are centred between them.
void firstPage(Writer& w, const ScenarioOutput& o) {
  // Texts wider than their cells would run off the page or into the next cell.
  const double cellMargin = margin / 10;
  w.cell(0, 6, fit(w, o.title, pageW - 2 * margin - 2 * cellMargin, false), 'C', 1);
  w.ln(4);
  w.setFont("I", 8);
  w.setRightMargin(40);
  // From the right margin of 40 mm back to the page's left margin, less the padding: about 158 mm.
  const double rightAligned = pageW - 40 - margin - 2 * cellMargin;
  w.cell(0, 6, fit(w, o.author, rightAligned, false), 'R', 1);
  w.ln(2);
  w.cell(0, 6, fit(w, o.organization, rightAligned, false), 'R', 1);
  w.ln(4);
  w.setFont("B", 12);
  w.setLeftMargin(40);
  w.cell(0, 6, "Vusers: " + o.vusers, 'L', 1);
  w.ln(4);
  w.setLeftMargin(50);
  w.setFont("", 11);

  // Three columns of 40 mm from the left margin at 50 mm end at 170 mm, where the right margin
  // begins. The final `ln` goes down by the height of these cells.
  auto row = [&](std::string_view label, const std::string& value, std::string_view unit) {
    w.cell(40, 6, label, 'L', 0);
    w.cell(40, 6, value, 'R', 0);
    w.cell(40, 6, unit, 'L', 0);
    w.ln();
  };
  row("Requests total:", o.requests, "req");
  row("Network failed:", o.networkFailed, "req");
  row("Ok 2xx requests:", o.success, "req");
  row("Non 2xx requests:", o.badFailed, "req");
  w.ln(4);
  row("Step failed:", o.stepBad, "steps");
  row("Step ok:", o.stepOk, "steps");
  w.ln(4);
  row("Successful requests rate:", o.successrate, "req/sec");
  w.ln(4);
  row("Read throughput:", o.readthroughput, "bytes/sec");
  row("Write throughput:", o.writethroughput, "bytes/sec");
  w.ln(4);
  row("Scenario time average:", o.scenarioTimeAvrg, "ms");
  row("Response time average:", o.responseTimeAvrg, "ms");
  row("Response time GET/DEL average:", o.responseTimeGetAvrg, "ms");
  row("Response time POST/PUT average:", o.responseTimePostAvrg, "ms");
  row("Response HTML/text average:", o.responseTimeHtmlAvrg, "ms");
  row("Response binary average:", o.responseTimeBinaryAvrg, "ms");
  w.ln(4);

  if (!o.markers.empty()) {
    w.ln(1);
    w.cell(0, 6, "Response markers:", 'L', 1);
    w.ln(1);
    for (const auto& [name, avg] : o.markers) {
      std::string label = "          " + padLeft(name, 10) + " average:";
      // A long name gives up its indent, then its middle, so as to end 2 mm before the
      // value.
      double room = 80 - 2 * cellMargin - w.stringWidth(toWinAnsi(avg)) - 2;
      // The label may run on into the empty left part of the value's column: a value 10 mm wide
      // leaves about 66 mm. When it doesn't fit, the name alone is shortened and " average:" stays
      // whole.
      if (w.stringWidth(toWinAnsi(label)) > room) {
        label = fit(w, name, room - w.stringWidth(" average:"), true) + " average:";
      }
      row(label, avg, "ms");
    }
  }
  w.setFontSize(14);
  w.ln(4);
  row("Total time:", padLeft(fixed2(o.elapsed), 5), "sec");
}

// Fixed-width lines, so the table's columns stay aligned; a long table runs on to the next
// page by itself. The lines start at the page's margin, while the margins the footers are
// centred between stay the first page's.
void detailPage(Writer& w, std::string_view text) {
  w.addPage();
  w.setFont("M", 8);
  // Back to black.
  w.setTextColour({});
  while (!text.empty() && text.front() == '\n') text.remove_prefix(1);
  while (!text.empty()) {
    // Without a further newline `end` is `npos`: `substr` then takes the rest, and the removal
    // below empties the text, which ends the loop.
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (line.empty()) {
      // An empty line becomes a gap of 2 mm, less than a line of text.
      w.ln(2);
    } else {
      // Set for each line, because the cell before it returned to the left margin, which the first
      // page has moved to 50 mm.
      w.x = margin;
      w.cell(pageW - 2 * margin, 3.6, line, 'L', 1);
    }
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
}

bool fileExists(const std::filesystem::path& p) {
  struct stat st;
  // Only a missing file counts as absent. One that can't be examined for another reason, such as
  // its permissions, counts as present, so that loading it reports the error instead of the chart
  // silently vanishing.
  return !(::stat(p.c_str(), &st) != 0 && errno == ENOENT);
}

}  // namespace

void printPdf(std::FILE* out, const ScenarioOutput& output, const std::vector<ChartData>& charts,
              const std::filesystem::path& dir, const std::filesystem::path& chartDir,
              std::string_view detail) {
  // Declared before the document, so that it is destroyed after it: the library holds its address
  // for the callback.
  PdfError error;
  PdfDoc owned(HPDF_New(onError, &error));
  HPDF_Doc doc = owned.get();
  if (doc == nullptr) {
    printPdfFailure(out, "out of memory");
    return;
  }
  HPDF_SetCompressionMode(doc, HPDF_COMP_ALL);

  Writer w(doc);
  w.setFont("", 10);
  setDocumentInfo(doc, output);
  // Sets its font before measuring the name, so the cell fits the text. The closing `ln` puts the
  // page's content at about 20 mm, below the line at 17 mm.
  w.header = [&w] {
    w.setFont("BI", 8);
    w.x = 140;
    w.setTextColour(grey);
    w.cell(w.stringWidth(reportName) + 6, 9, reportName, 'R', 0, productSite);
    w.setDrawColour(grey);
    w.setLineWidth(0.01);
    w.line(30, 17, 180, 17);
    w.ln(10);
  };
  // At 15 mm above the page's end; a width of 0 centres the number between the margins in force at
  // that moment.
  w.footer = [&w] {
    w.x = w.lMargin;
    w.y = pageH - 15;
    w.setFont("I", 8);
    w.setTextColour(grey);
    w.cell(0, 10, "Page " + std::to_string(w.pageNo), 'C', 0);
  };
  // Has to precede `addPage`, which hands this size back after the header, so that the title is
  // drawn in it.
  w.setFontSize(18);
  w.addPage();
  firstPage(w, output);
  if (!detail.empty()) detailPage(w, detail);

  // Chart images, five to a page. The image data is read when the document is saved, so
  // the files are removed after that.
  if (!charts.empty()) {
    w.addPage();
    // Below the header's line. Five images of 50 mm from here end at 275 mm, above the footer at
    // 282 mm.
    double slot = 25;
    int placed = 0;
    for (const ChartData& chart : charts) {
      std::filesystem::path file = chartDir / chart.ChartFileName;
      // A chart without a file is passed over and isn't an error.
      if (fileExists(file) && !w.failed()) {
        HPDF_Image img = HPDF_LoadPngImageFromFile2(doc, file.c_str());
        if (img == nullptr) {
          // Names the file in the message; the error itself has reached the callback by now.
          error.context = chart.ChartFileName;
          break;
        }
        w.image(img, 7, slot, 200, 50);
        ++placed;
      }
      slot += 50;
      if (placed % 5 == 0) {
        w.addPage();
        slot = 25;
        placed = 0;
      }
    }
  }
  if (!w.failed()) w.close();

  std::string bytes;
  // The document is built in memory first, so a failure up to this point leaves no partial report
  // on disk.
  if (!w.failed() && HPDF_SaveToStream(doc) == HPDF_OK) {
    HPDF_UINT32 size = HPDF_GetStreamSize(doc);
    bytes.resize(size);
    // In and out: the room in the buffer on entry, the bytes read on return.
    HPDF_UINT32 got = size;
    HPDF_ReadFromStream(doc, reinterpret_cast<HPDF_BYTE*>(bytes.data()), &got);
    bytes.resize(got);
  }
  bool failed = w.failed() || bytes.empty();
  // Used when the callback recorded nothing. The document must still exist for this, so it comes
  // before the reset.
  if (failed && error.code == 0) error.code = HPDF_GetError(doc);
  owned.reset();

  // The chart files are removed after a failure too. The calls that take an error code don't
  // throw, and a file that can't be removed is left without a message.
  for (const ChartData& chart : charts) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(chartDir / chart.ChartFileName, ec)) {
      std::filesystem::remove(chartDir / chart.ChartFileName, ec);
    }
  }
  if (failed) {
    printPdfFailure(out, describe(error));
    return;
  }
  // An empty text means the file was written.
  std::string err = writeWhole(dir / "report.pdf", bytes);
  if (!err.empty()) printPdfFailure(out, err);
}

}  // namespace kestrun::report
