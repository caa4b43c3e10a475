// JSON string literals: the written form, and that decoding gives back what was written.
#include "text/json_string.h"

#include <gtest/gtest.h>

namespace kestrun::text {
namespace {

TEST(JsonString, QuotesAndReadsBack) {
  const struct {
    std::string_view text;
    std::string_view quoted;
  } cases[] = {
      {"", R"("")"},
      {"plain é", "\"plain \xC3\xA9\""},
      {"q\" b\\ /", R"("q\" b\\ /")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string_view("\0\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f\u007f")"},
  };
  for (const auto& c : cases) {
    const std::string q = jsonQuoted(c.text);
    EXPECT_EQ(q, c.quoted);
    std::string back = "stale";
    unquoteJson(std::string_view(q).substr(1, q.size() - 2), back);
    EXPECT_EQ(back, c.text) << q;
  }
}

TEST(JsonString, DecodesEscapesAndReplacesWhatIsNotText) {
  const struct {
    std::string_view body, text;
  } cases[] = {
      {R"(\b\f\/\u00e9)", "\b\f/\xC3\xA9"},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(\ud83dx)", "\xEF\xBF\xBDx"},  // lone high surrogate
      {R"(\ud83d\u0041)",
       "\xEF\xBF\xBD"
       "A"},                          // the next escape on its own
      {R"(\ude00)", "\xEF\xBF\xBD"},  // lone low surrogate
      {"a\xFF"
       "b\xC3",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},  // invalid UTF-8 bytes
  };
  for (const auto& c : cases) {
    std::string out;
    unquoteJson(c.body, out);
    EXPECT_EQ(out, c.text) << c.body;
  }
}

}  // namespace
}  // namespace kestrun::text
