// Cell buffers, display widths of characters (East Asian wide, zero-width) and colour spans.
#include "dashboard/cells.h"

#include <algorithm>
#include <array>
#include <utility>

#include "text/ascii.h"
#include "text/utf8.h"

namespace kestrun::dashboard {
namespace {

using Range = std::pair<char32_t, char32_t>;

// East Asian Width W and F (Unicode 15), merged into ranges.
constexpr Range wideRanges[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
    {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
    {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
    {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},
    {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x2E99},
    {0x2E9B, 0x2EF3},   {0x2F00, 0x2FD5},   {0x2FF0, 0x2FFB},   {0x3000, 0x303E},
    {0x3041, 0x3096},   {0x3099, 0x30FF},   {0x3105, 0x312F},   {0x3131, 0x318E},
    {0x3190, 0x31E3},   {0x31F0, 0x321E},   {0x3220, 0x3247},   {0x3250, 0x4DBF},
    {0x4E00, 0xA48C},   {0xA490, 0xA4C6},   {0xA960, 0xA97C},   {0xAC00, 0xD7A3},
    {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE52},   {0xFE54, 0xFE66},
    {0xFE68, 0xFE6B},   {0xFF01, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4},
    {0x16FF0, 0x16FF1}, {0x17000, 0x187F7}, {0x18800, 0x18CD5}, {0x18D00, 0x18D08},
    {0x1AFF0, 0x1AFFE}, {0x1B000, 0x1B122}, {0x1B132, 0x1B132}, {0x1B150, 0x1B152},
    {0x1B155, 0x1B155}, {0x1B164, 0x1B167}, {0x1B170, 0x1B2FB}, {0x1F004, 0x1F004},
    {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F202},
    {0x1F210, 0x1F23B}, {0x1F240, 0x1F248}, {0x1F250, 0x1F251}, {0x1F260, 0x1F265},
    {0x1F300, 0x1F320}, {0x1F32D, 0x1F335}, {0x1F337, 0x1F37C}, {0x1F37E, 0x1F393},
    {0x1F3A0, 0x1F3CA}, {0x1F3CF, 0x1F3D3}, {0x1F3E0, 0x1F3F0}, {0x1F3F4, 0x1F3F4},
    {0x1F3F8, 0x1F43E}, {0x1F440, 0x1F440}, {0x1F442, 0x1F4FC}, {0x1F4FF, 0x1F53D},
    {0x1F54B, 0x1F54E}, {0x1F550, 0x1F567}, {0x1F57A, 0x1F57A}, {0x1F595, 0x1F596},
    {0x1F5A4, 0x1F5A4}, {0x1F5FB, 0x1F64F}, {0x1F680, 0x1F6C5}, {0x1F6CC, 0x1F6CC},
    {0x1F6D0, 0x1F6D2}, {0x1F6D5, 0x1F6D7}, {0x1F6DC, 0x1F6DF}, {0x1F6EB, 0x1F6EC},
    {0x1F6F4, 0x1F6FC}, {0x1F7E0, 0x1F7EB}, {0x1F7F0, 0x1F7F0}, {0x1F90C, 0x1F93A},
    {0x1F93C, 0x1F945}, {0x1F947, 0x1F9FF}, {0x1FA70, 0x1FA7C}, {0x1FA80, 0x1FA88},
    {0x1FA90, 0x1FABD}, {0x1FABF, 0x1FAC5}, {0x1FACE, 0x1FADB}, {0x1FAE0, 0x1FAE8},
    {0x1FAF0, 0x1FAF8}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// Combining marks, zero-width spaces and joiners, variation selectors, bidirectional
// controls: nothing of their own on a character cell.
constexpr Range zeroRanges[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489},   {0x0591, 0x05BD},   {0x0610, 0x061A},   {0x064B, 0x065F},
    {0x0670, 0x0670}, {0x06D6, 0x06DC},   {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},   {0x200B, 0x200F},
    {0x202A, 0x202E}, {0x2060, 0x2064},   {0x20D0, 0x20FF},   {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},
    {0xFEFF, 0xFEFF}, {0x1D167, 0x1D169}, {0xE0001, 0xE007F}, {0xE0100, 0xE01EF},
};

// Needs ranges in ascending order without overlap, as both tables are; a range added out of order
// would break the binary search.
template <std::size_t N>
bool inRanges(const Range (&ranges)[N], char32_t c) {
  // Finds the first range that starts after c, so only the one before it can hold c. For 0x231C in
  // the wide table that is 0x231A to 0x231B, which ends too early, and the answer is no.
  auto it = std::upper_bound(std::begin(ranges), std::end(ranges), c,
                             [](char32_t v, const Range& r) { return v < r.first; });
  // The begin test covers a character below the first range, where there is no previous entry to
  // read.
  return it != std::begin(ranges) && c <= std::prev(it)->second;
}

// CellBuffer::at returns a reference, so its answer for a position outside the buffer must be an
// object that outlives the call.
const Cell blank{};

struct ColorName {
  std::string_view name;
  Attr value;
};
constexpr std::array<ColorName, 12> colorNames{{
    {"default", colorDefault},
    {"black", colorBlack},
    {"red", colorRed},
    {"green", colorGreen},
    {"yellow", colorYellow},
    {"blue", colorBlue},
    {"magenta", colorMagenta},
    {"cyan", colorCyan},
    {"white", colorWhite},
    {"bold", attrBold},
    {"underline", attrUnderline},
    {"reverse", attrReverse},
}};

// Applies "fg-red,bg-white,fg-bold" to fg/bg. A colour replaces the low byte and keeps the
// flags; flags apply to the foreground only; unknown names change nothing.
void applyStyle(std::string_view list, Attr& fg, Attr& bg) {
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = text::trimBlanks(list.substr(0, comma));
    // The list moves on before any continue below, so a skipped item cannot stall the loop. A
    // trailing comma leaves an empty list, which ends it.
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    bool isFg = item.starts_with("fg-");
    if (!isFg && !item.starts_with("bg-")) continue;
    std::string_view name = item.substr(3);
    for (const auto& c : colorNames) {
      if (c.name != name) continue;
      // Colours fit in the low byte and flags lie above it: white is 8, bold is 512.
      bool flag = c.value > 0xff;
      if (isFg) {
        // Bold white is 520; fg-red keeps the 512 and makes it 514. Colour and flag may therefore
        // come in either order.
        fg = flag ? static_cast<Attr>(fg | c.value) : static_cast<Attr>((fg & 0xff00) | c.value);
      } else if (!flag) {
        bg = static_cast<Attr>((bg & 0xff00) | c.value);
      }
    }
  }
}

}  // namespace

int charWidth(char32_t c) {
  // Neither table has an entry below 0x300, so plain Latin text skips both searches.
  if (c < 0x300) return c == 0 ? 0 : 1;
  if (inRanges(zeroRanges, c)) return 0;
  if (inRanges(wideRanges, c)) return 2;
  return 1;
}

// The replacement character is one cell wide, so a control character still takes up a column. NUL
// is replaced too, which keeps decoded text from containing the 0 that marks a right half in a
// cell.
std::u32string decodeText(std::string_view s, bool keepLineFeeds) {
  std::u32string out = text::decodeUtf8(s);
  for (char32_t& c : out)
    if ((c < 0x20 && !(keepLineFeeds && c == U'\n')) || (c >= 0x7F && c < 0xA0)) c = 0xFFFD;
  return out;
}

// A kept line feed counts as one column here, so text of several lines has to be split before it
// is measured.
int textWidth(std::u32string_view text) {
  int w = 0;
  for (char32_t c : text) w += charWidth(c);
  return w;
}

// Goes from one opening bracket to the next; each either starts a complete span or is passed on as
// plain text, and pos moves forward both ways. In "a[b](fg-red)c" open is 1, close 3 and end 11: a
// is plain, b is red, and the scan resumes at c.
std::vector<StyledChar> parseStyled(std::string_view text, Attr fg, Attr bg, bool keepLineFeeds) {
  std::vector<StyledChar> out;
  auto plain = [&](std::string_view part, Attr f, Attr b) {
    // Parts can be decoded separately because the delimiters are ASCII and so never fall inside a
    // multi-byte UTF-8 sequence.
    for (char32_t c : decodeText(part, keepLineFeeds)) out.push_back({c, f, b});
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t open = text.find('[', pos);
    if (open == std::string_view::npos) break;
    std::size_t close = text.find(']', open + 1);
    // A span is "[" text "](" list ")" with no brackets or parentheses nested inside.
    bool span = close != std::string_view::npos && close + 1 < text.size() &&
                text[close + 1] == '(' &&
                text.substr(open + 1, close - open - 1).find('[') == std::string_view::npos;
    std::size_t end = span ? text.find(')', close + 2) : std::string_view::npos;
    // Only the text up to and including this bracket is passed on, so a later one can still open a
    // span: "[x[y](fg-red)" gives a plain "[x" and a red y.
    if (!span || end == std::string_view::npos) {
      plain(text.substr(pos, open + 1 - pos), fg, bg);
      pos = open + 1;
      continue;
    }
    plain(text.substr(pos, open - pos), fg, bg);
    // Each span starts from the caller's attributes, so one span's style does not carry over into
    // the next.
    Attr spanFg = fg, spanBg = bg;
    applyStyle(text.substr(close + 2, end - close - 2), spanFg, spanBg);
    plain(text.substr(open + 1, close - open - 1), spanFg, spanBg);
    pos = end + 1;
  }
  if (pos < text.size()) plain(text.substr(pos), fg, bg);
  return out;
}

// A negative size becomes 0, which leaves no cells and puts every position outside the buffer.
CellBuffer::CellBuffer(int width, int height)
    : width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      cells_(static_cast<std::size_t>(width_) * height_) {}

void CellBuffer::clear() {
  std::fill(cells_.begin(), cells_.end(), Cell{});
}

Cell* CellBuffer::cell(int x, int y) {
  // x needs its own check: in a buffer 10 wide, column 10 of row 0 would otherwise index column 0
  // of row 1.
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return nullptr;
  return &cells_[static_cast<std::size_t>(y) * width_ + x];
}

const Cell& CellBuffer::at(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return blank;
  return cells_[static_cast<std::size_t>(y) * width_ + x];
}

void CellBuffer::set(int x, int y, Cell c) {
  Cell* p = cell(x, y);
  if (!p) return;
  // Overwriting either half of a wide character blanks its other half.
  if (p->ch == 0) {
    if (Cell* left = cell(x - 1, y)) *left = Cell{U' ', left->fg, left->bg};
  } else if (charWidth(p->ch) == 2) {
    // fill stores cells as given, so a wide character may stand without a right half; the
    // neighbour is blanked only if it holds the mark.
    if (Cell* right = cell(x + 1, y); right && right->ch == 0) {
      *right = Cell{U' ', right->fg, right->bg};
    }
  }
  *p = c;
}

int CellBuffer::put(int x, int y, char32_t ch, Attr fg, Attr bg) {
  int w = charWidth(ch);
  // A combining mark is dropped, and the 0 leaves the caller's column where it was.
  if (w == 0) return 0;
  if (w == 2 && !cell(x + 1, y)) {
    // Half a wide character does not fit at the right edge: show a blank instead.
    set(x, y, Cell{U' ', fg, bg});
    // Still 2, though one cell was written, so a caller adding the width ends up past the edge.
    return 2;
  }
  set(x, y, Cell{ch, fg, bg});
  // The left half must be written first. That clears the mark of a wide character previously at x;
  // otherwise this call would take the old mark for a live one and blank the new left half.
  if (w == 2) set(x + 1, y, Cell{0, fg, bg});
  return w;
}

// Parts outside the buffer are clipped by set, and a width or height of 0 or less draws nothing.
void CellBuffer::fill(int x, int y, int w, int h, Cell c) {
  for (int yy = y; yy < y + h; ++yy) {
    for (int xx = x; xx < x + w; ++xx) set(xx, yy, c);
  }
}

std::string CellBuffer::text(int x, int y, int w) const {
  std::string out;
  for (int xx = x; xx < x + w; ++xx) {
    // Columns outside the buffer read as blanks, so the text is padded with spaces there.
    char32_t c = at(xx, y).ch;
    if (c != 0) text::appendUtf8(out, c);
  }
  return out;
}

}  // namespace kestrun::dashboard
