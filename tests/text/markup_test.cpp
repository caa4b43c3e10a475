/*
 * Runs markupEscaped over a table: the five markup characters become references, tabs and line
 * ends stay, and NUL, BEL and invalid UTF-8 bytes become U+FFFD.
 */
#include "text/markup.h"

#include <gtest/gtest.h>

namespace kestrun::text {
namespace {

TEST(Markup, EscapesWhatMarkupCannotCarryAsIs) {
  struct Case {
    std::string in, out;
  };
  // The explicit length 8 keeps the text past its embedded NUL.
  const Case cases[] = {
      {"a<b & \"c\" 'd'>", "a&lt;b &amp; &quot;c&quot; &#39;d&#39;&gt;"},
      {"tab\tline\ncr\r", "tab\tline\ncr\r"},
      {std::string("nul\0bel\x07", 8),
       "nul\xEF\xBF\xBD"
       "bel\xEF\xBF\xBD"},
      {"caf\xC3\xA9 \xF0\x9F\x96\xBC", "caf\xC3\xA9 \xF0\x9F\x96\xBC"},
      {"bad \xC3 byte \xFF", "bad \xEF\xBF\xBD byte \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(markupEscaped(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kestrun::text
