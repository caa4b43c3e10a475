// Cells, display widths, colour spans, the frame and the paragraph.
#include "dashboard/widgets.h"

#include <gtest/gtest.h>

#include <string>

namespace {
using namespace kestrun::dashboard;

// Rows come back padded to their full width; this lets the expected text leave the padding out.
std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

TEST(Cells, WidthsFollowEastAsianWidth) {
  struct Case {
    char32_t c;
    int width;
  };
  for (Case c : {Case{U'a', 1},
                 {U'\u2026', 1},
                 {U'\u03bc', 1},
                 {U'\u2022', 1},
                 {U'\u65e5', 2},
                 {U'\uac00', 2},
                 {U'\uff21', 2},
                 {U'\U0001F600', 2},
                 {U'\u0301', 0},
                 {U'\u200b', 0},
                 {U'\U00020000', 2},
                 {U'\u3000', 2},
                 {U'\u303f', 1}}) {
    EXPECT_EQ(charWidth(c.c), c.width) << std::hex << static_cast<unsigned>(c.c);
  }
  // Three wide characters take 6 columns, the space and "ok" another 3.
  EXPECT_EQ(textWidth(decodeText("日本語 ok")), 9);
}

TEST(Cells, DecodingReplacesInvalidBytesAndControlCharacters) {
  // The literal is split because the b would otherwise be read as a further digit of the hex
  // escape.
  EXPECT_EQ(decodeText("a\xff"
                       "b"),
            U"a\uFFFDb");
  EXPECT_EQ(decodeText("\xe6\x97"), U"\uFFFD\uFFFD");  // cut short
  EXPECT_EQ(decodeText("\xc0\xaf"), U"\uFFFD\uFFFD");  // overlong
  EXPECT_EQ(decodeText("\x1b[2Jx"), U"\uFFFD[2Jx");    // no escape reaches the terminal
  EXPECT_EQ(decodeText("a\nb"), U"a\uFFFDb");
  // With the second argument true a newline is kept; other text, such as a label, must stay on one
  // line.
  EXPECT_EQ(decodeText("a\nb", true), U"a\nb");
  EXPECT_EQ(decodeText("\xc2\x9b"), U"\uFFFD");  // C1 control
}

TEST(Cells, WideCharactersTakeTwoCellsAndNeverLeaveHalves) {
  CellBuffer b(6, 1);
  EXPECT_EQ(b.put(0, 0, U'\u65e5', colorRed, 0), 2);
  // The right half of a wide character holds 0, and text() leaves it out: one character and four
  // spaces cover the six columns.
  EXPECT_EQ(b.at(1, 0).ch, 0u);
  EXPECT_EQ(b.text(0, 0, 6), "日    ");
  // Overwriting either half turns the other into a space, so that half a character is never sent
  // to the screen.
  b.put(1, 0, U'x', 0, 0);  // over the right half
  EXPECT_EQ(b.text(0, 0, 6), " x    ");
  b.put(2, 0, U'\u65e5', 0, 0);
  b.put(2, 0, U'y', 0, 0);  // over the left half
  EXPECT_EQ(b.text(0, 0, 6), " xy   ");
  b.put(5, 0, U'\u65e5', 0, 0);  // half of it would fall outside
  EXPECT_EQ(b.text(0, 0, 6), " xy   ");
  b.put(-1, 0, U'z', 0, 0);
  // Writes outside the buffer are ignored, and reading outside gives a blank cell.
  b.put(0, 3, U'z', 0, 0);
  EXPECT_EQ(b.at(9, 9).ch, U' ');
}

TEST(Cells, ColourSpans) {
  // Brackets set colours only when a complete list in parentheses follows; "[f]" and the unclosed
  // "[g](h" stay as text. After a span the base colour returns, as at index 3, the d.
  auto styled = parseStyled("a[bc](fg-red,bg-white)d[e](fg-blue,fg-bold) [f] [g](h", colorGreen,
                            colorDefault);
  std::u32string text;
  for (auto& c : styled) text += c.ch;
  EXPECT_EQ(text, U"abcde [f] [g](h");
  EXPECT_EQ(styled[0].fg, colorGreen);
  EXPECT_EQ(styled[1].fg, colorRed);
  EXPECT_EQ(styled[1].bg, colorWhite);
  EXPECT_EQ(styled[3].fg, colorGreen);
  EXPECT_EQ(styled[4].fg, colorBlue | attrBold);
  EXPECT_EQ(styled[6].fg, colorGreen);  // "[f]" as typed
  // Unknown names and underline/reverse flags.
  auto other = parseStyled("[x](fg-purple,bg-green,fg-underline,fg-reverse)", colorWhite, 0);
  ASSERT_EQ(other.size(), 1u);
  // The unknown colour leaves the base white in place, and the flags are added to it.
  EXPECT_EQ(other[0].fg, colorWhite | attrUnderline | attrReverse);
  EXPECT_EQ(other[0].bg, colorGreen);
}

TEST(Frame, BorderAndLabelCutWithEllipsis) {
  CellBuffer b(12, 3);
  Frame f{{0, 0, 10, 3}, "Avg", colorWhite, colorGreen};
  f.draw(b);
  EXPECT_EQ(b.row(0), "+Avg-----+  ");
  EXPECT_EQ(b.row(1), "|        |  ");
  EXPECT_EQ(b.row(2), "+--------+  ");
  EXPECT_EQ(b.at(1, 0).fg, colorGreen);
  EXPECT_EQ(b.at(0, 0).fg, colorWhite);

  struct Case {
    std::string label, top;
  };
  // Width 9 leaves 7 columns between the corners, and a label has to stay below that: 6 columns
  // fit, 7 are cut to 6 and the ellipsis. Wide characters count double, so three of them fit and
  // one more letter cuts.
  for (const Case& c : std::vector<Case>{{"1234567", "+123456…+"},  // reaches 9 - 2 columns
                                         {"123456", "+123456-+"},
                                         {"12345678", "+123456…+"},
                                         {"日本語", "+日本語-+"},
                                         {"日本語x", "+日本語…+"},
                                         {"日本語日", "+日本語…+"}}) {
    CellBuffer cut(9, 2);
    Frame{{0, 0, 9, 2}, c.label}.draw(cut);
    EXPECT_EQ(cut.row(0), c.top) << c.label;
  }
}

TEST(Paragraph, TextWithoutWrappingCutWithEllipsis) {
  struct Case {
    int w, h;
    std::string text;
    std::vector<std::string> rows;  // inside rows
  };
  std::string ninetyEight(98, 'x'), ninetyNine(99, 'x');
  // The border takes two columns and two rows, so 7 by 4 leaves two rows of 5. A wide character
  // that does not fit moves whole to the next row, leaving a column empty. When text remains after
  // the last row, the ellipsis takes that row's last column, or an earlier one if a wide character
  // had to give way: "f   …" stands for a lost third line.
  for (const Case& c : std::vector<Case>{
           {100, 3, ninetyEight, {ninetyEight}},
           {100, 3, ninetyNine, {std::string(97, 'x') + "…"}},
           {7, 4, "abcdefg", {"abcde", "fg"}},
           {7, 4, "ab\ncd", {"ab", "cd"}},
           {7, 4, "abcdef\nghijklm", {"abcde", "f   …"}},
           {7, 3, "abcd日本", {"abcd…"}},
           {7, 4, "abcd日本", {"abcd", "日本"}},
           {7, 3, "日本語x", {"日本…"}},
       }) {
    CellBuffer b(c.w, c.h);
    Paragraph p{Frame{{0, 0, c.w, c.h}, ""}, c.text, colorYellow};
    p.draw(b);
    for (std::size_t r = 0; r < c.rows.size(); ++r) {
      EXPECT_EQ(trimmed(b.text(1, 1 + static_cast<int>(r), c.w - 2)), c.rows[r]) << c.text;
    }
    EXPECT_EQ(b.at(c.w - 1, 1).ch, U'|') << c.text;  // the border is never overwritten
  }
  CellBuffer b(10, 3);
  Paragraph{Frame{{0, 0, 10, 3}, ""}, std::string(20, 'x'), colorYellow, colorBlue}.draw(b);
  // Eight columns lie inside, 1 to 8; the ellipsis takes the last one in the colours of the text.
  EXPECT_EQ(b.at(8, 1).ch, U'\u2026');
  EXPECT_EQ(b.at(8, 1).fg, colorYellow);
  EXPECT_EQ(b.at(8, 1).bg, colorBlue);
}

}  // namespace
