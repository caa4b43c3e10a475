// The screen as plain data: cells with a character and two colour attributes.
// Internal to src/dashboard: not for use outside it.
// It also holds display widths, and styled text with "[text](fg-red,bg-white)" colour spans.
// Widgets draw here; the terminal backend only copies changed cells out, and tests read the cells
// directly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun::dashboard {

// Low byte: a colour; high byte: flags that may be added to it.
using Attr = std::uint16_t;
inline constexpr Attr colorDefault = 0;
inline constexpr Attr colorBlack = 1;
inline constexpr Attr colorRed = 2;
inline constexpr Attr colorGreen = 3;
inline constexpr Attr colorYellow = 4;
inline constexpr Attr colorBlue = 5;
inline constexpr Attr colorMagenta = 6;
inline constexpr Attr colorCyan = 7;
inline constexpr Attr colorWhite = 8;
inline constexpr Attr attrBold = 512;
inline constexpr Attr attrUnderline = 1024;
inline constexpr Attr attrReverse = 2048;

// `ch` 0 marks the right half of a wide character that starts in the cell to its left.
struct Cell {
  char32_t ch = U' ';
  Attr fg = colorDefault;
  Attr bg = colorDefault;
  bool operator==(const Cell&) const = default;
};

// Cells on screen: 0 for marks drawn over the previous character, 2 for East Asian wide and
// fullwidth characters, 1 otherwise.
int charWidth(char32_t c);

// UTF-8 to code points; invalid bytes become U+FFFD. Control characters also become U+FFFD
// so that no text can send its own escape sequences to the terminal; line feeds are kept
// when `keepLineFeeds` is set.
std::u32string decodeText(std::string_view utf8, bool keepLineFeeds = false);
int textWidth(std::u32string_view text);

struct StyledChar {
  char32_t ch;
  Attr fg, bg;
};

// Splits colour spans out of `text`: "[text](fg-red,bg-white)" gives `text` in red on white,
// and "fg-bold", "fg-underline", "fg-reverse" add those flags to the foreground. Everything
// else, including square brackets without a parenthesised list, keeps `fg` and `bg`.
std::vector<StyledChar> parseStyled(std::string_view text, Attr fg, Attr bg,
                                    bool keepLineFeeds = false);

class CellBuffer {
 public:
  CellBuffer(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }

  // Blanks every cell in the default colours.
  void clear();
  // Cells outside the buffer are ignored; `at` returns a blank cell for them.
  const Cell& at(int x, int y) const;
  // Writes one character (both halves of a wide one) and returns its width. A character
  // written over half of a wide one blanks the other half, so no half is left dangling.
  int put(int x, int y, char32_t ch, Attr fg, Attr bg);
  void fill(int x, int y, int w, int h, Cell c);

  // The characters of row `y` from column `x` for `w` columns, as UTF-8 (wide characters
  // once, their right halves skipped). For tests and text captures.
  std::string text(int x, int y, int w) const;
  std::string row(int y) const { return text(0, y, width_); }

 private:
  Cell* cell(int x, int y);
  void set(int x, int y, Cell c);

  int width_, height_;
  std::vector<Cell> cells_;
};

}  // namespace kestrun::dashboard
