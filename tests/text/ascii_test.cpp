// The ASCII classes: letters, digits and blanks of ASCII only, whatever the locale.
#include "text/ascii.h"

#include <gtest/gtest.h>

namespace kestrun::text {
namespace {

TEST(Ascii, ClassesIgnoreBytesAboveAscii) {
  for (int b = 0x80; b < 0x100; ++b) {
    const char c = static_cast<char>(b);
    EXPECT_FALSE(isDigit(c) || isAlpha(c) || isSpace(c) || isHex(c)) << b;
    EXPECT_EQ(toLower(c), c);
  }
  EXPECT_TRUE(iequals("Content-TYPE", "content-type"));
  EXPECT_FALSE(iequals("\xC3\x89", "\xC3\xA9"));
  EXPECT_TRUE(isSpace('\f'));
  EXPECT_FALSE(isJsonSpace('\f'));
  EXPECT_EQ(hexValue('F'), 15);
  EXPECT_EQ(hexValue('g'), -1);
}

}  // namespace
}  // namespace kestrun::text
