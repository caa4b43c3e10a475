// The shared UTF-8 decoder: what counts as one valid sequence, and the round trip.
#include "text/utf8.h"

#include <gtest/gtest.h>

namespace kestrun::text {
namespace {

TEST(Utf8, DecodesValidSequencesAndRefusesTheRest) {
  const struct {
    std::string_view bytes;
    std::size_t length;
    char32_t rune;
  } cases[] = {
      {"a", 1, U'a'},
      {"\xC3\xA9", 2, U'\u00E9'},
      {"\xE2\x82\xAC", 3, U'\u20AC'},
      {"\xF0\x9F\x98\x80", 4, U'\U0001F600'},
      {"\xF4\x8F\xBF\xBF", 4, U'\U0010FFFF'},
      {"", 0, 0},
      {"\x80", 0, 0},              // continuation byte first
      {"\xC0\xAF", 0, 0},          // overlong
      {"\xE0\x80\xAF", 0, 0},      // overlong
      {"\xED\xA0\x80", 0, 0},      // surrogate
      {"\xF4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0, 0},
      {"\xE2\x82", 0, 0},      // cut short
      {"\xE2\x28\xA1", 0, 0},  // bad continuation
  };
  for (const auto& c : cases) {
    char32_t r = 0;
    EXPECT_EQ(decodeUtf8(c.bytes, r), c.length) << testing::PrintToString(c.bytes);
    // A length of 0 means the bytes were refused, and r is not looked at then.
    if (c.length) {
      EXPECT_EQ(r, c.rune);
      std::string back;
      // Encoding the rune again must give the same bytes, which can hold because overlong forms
      // are refused: a rune has one accepted spelling.
      appendUtf8(back, r);
      EXPECT_EQ(back, c.bytes);
    }
  }
}

}  // namespace
}  // namespace kestrun::text
