// HTTP tokens and the usual spelling of header names.
#include "text/http.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrun::text {
namespace {

TEST(Http, TokensAreTcharsOnly) {
  for (const char* ok : {"GET", "X-Custom_Header", "!#$%&'*+-.^_`|~09azAZ"})
    EXPECT_TRUE(isToken(ok)) << ok;
  // Separators, spaces, controls and bytes above ASCII are not tchars; nor is the empty text.
  for (const char* bad : {"", "a b", "a:b", "a\"b", "(x)", "a/b", "a\tb", "caf\xc3\xa9", "a\x7f"})
    EXPECT_FALSE(isToken(bad)) << bad;
}

TEST(Http, HeaderNamesTakeTheUsualSpelling) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"content-TYPE", "Content-Type"},
      {"X-FORWARDED-FOR", "X-Forwarded-For"},
      {"etag", "Etag"},
      {"-x--y", "-X--Y"},
      {"", ""},
  };
  std::string out = "left over";
  for (const Case& c : cases) {
    foldHeaderName(c.in, out);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

}  // namespace
}  // namespace kestrun::text
