/*
 * Checks how origins (scheme, host and port) are read from text a user gives, from the front of a
 * full URL and from a list of FROM=TO pairs. The parsers return a variant or an optional, so the
 * tests first establish which outcome came back and then compare the normalized text or the start
 * of the error. Origins from the first two readers meet in originMatches, where a wildcard is held
 * against the origin of a URL.
 */
#include "text/origin.h"

#include <gtest/gtest.h>

namespace kestrun::text {
namespace {

// Normalizing lowers the case of scheme and host, drops a lone trailing slash and leaves out the
// scheme's default port: 443 vanishes from an https origin, while 8080 stays on an http one.
TEST(Origin, UserOriginsAreCheckedAndNormalized) {
  struct Case {
    const char* in;
    bool wildcard;
    const char* text;  // normalized, or the start of the error
    bool ok;
  } cases[] = {
      {"https://Shop.Example.com", false, "https://shop.example.com", true},
      {"HTTP://127.0.0.1:8080/", false, "http://127.0.0.1:8080", true},
      {"https://shop.example.com:443", false, "https://shop.example.com", true},
      {"http://[::1]:9000", false, "http://[::1]:9000", true},
      {"https://*.example.com", true, "https://*.example.com", true},
      {"https://*.example.com", false, "a wildcard where one origin is needed", false},
      {"https://a.*.example.com", true, "a wildcard that is not a leading", false},
      {"shop.example.com", false, "not scheme://host[:port]", false},
      {"ftp://shop.example.com", false, "the scheme is not http or https", false},
      {"https://shop.example.com/api", false, "a path, query or fragment", false},
      {"https://shop.example.com?x", false, "a path, query or fragment", false},
      {"https://user@shop.example.com", false, "user information", false},
      {"https://", false, "no host", false},
      {"https://shop.example.com:0", false, "a port that is not 1 to 65535", false},
      {"https://shop.example.com:70000", false, "a port that is not 1 to 65535", false},
      {"https://shop.example.com:", false, "a port that is not 1 to 65535", false},
      {"https://shop example.com", false, "a character a host name cannot hold", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = parseOrigin(c.in, c.wildcard);
    if (c.ok) {
      // The streamed std::get runs only when the assertion fails, and r then holds the other
      // alternative, so it does not throw.
      ASSERT_TRUE(std::holds_alternative<Origin>(r)) << std::get<std::string>(r);
      EXPECT_EQ(std::get<Origin>(r).text(), c.text);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(r)) << std::get<Origin>(r).text();
      // rfind from position 0 can match at the start alone, which makes this a prefix test; what
      // follows the fixed words may vary.
      EXPECT_EQ(std::get<std::string>(r).rfind(c.text, 0), 0u) << std::get<std::string>(r);
    }
  }
}

// The authority ends where the load's client ends it, so the rest of the URL is kept whole.
TEST(Origin, UrlOriginsAndWhereTheirAuthorityEnds) {
  struct Case {
    const char* url;
    const char* origin;  // nullptr: none
    // An offset into the URL as given, not into the normalized origin: for the host
    // sh%6Fp.example.com it is 7 for the scheme and slashes plus 18, so 25, though the decoded
    // host has 16 characters.
    std::size_t end;
  } cases[] = {
      {"https://shop.example.com/a?b#c", "https://shop.example.com", 24},
      {"HTTPS://SHOP.example.com:443?q", "https://shop.example.com", 28},
      {"http://u:p@127.0.0.1:8080#f", "http://127.0.0.1:8080", 25},
      {"http://sh%6Fp.example.com/", "http://shop.example.com", 25},
      {"http://[::1]/", "http://[::1]", 12},
      {"https://shop.example.com", "https://shop.example.com", 24},
      {"ws://shop.example.com/", nullptr, 0},
      {"https:shop.example.com/", nullptr, 0},
      {"https:///path", nullptr, 0},
      {"https://shop.example.com:99999/", nullptr, 0},
      {"/relative", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto o = urlOrigin(c.url);
    if (c.origin == nullptr) {
      EXPECT_FALSE(o.has_value()) << o->origin.text();
      continue;
    }
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->origin.text(), c.origin);
    EXPECT_EQ(o->authorityEnd, c.end);
  }
}

TEST(Origin, WildcardsCoverSubdomainsOnly) {
  const Origin any = std::get<Origin>(parseOrigin("https://*.example.com", true));
  // Dereferences the result of urlOrigin unchecked, so a URL passed in must have an origin.
  auto covers = [&](const char* url) { return originMatches(any, urlOrigin(url)->origin); };
  EXPECT_TRUE(covers("https://a.example.com/"));
  EXPECT_TRUE(covers("https://a.b.example.com/"));
  EXPECT_FALSE(covers("https://example.com/"));
  // The host ends in example.com but not in .example.com; a match has to fall on a label boundary.
  EXPECT_FALSE(covers("https://badexample.com/"));
  EXPECT_FALSE(covers("http://a.example.com/"));
  EXPECT_FALSE(covers("https://a.example.com:8443/"));
}

// Pairs are split at commas, and spaces around them are ignored. A wildcard may stand in FROM but
// not in TO. Repeats are found after normalizing: A.example and a.example:443, both https, become
// the same origin, so the second pair is refused.
TEST(Origin, MapsAreFromToListsWithoutRepeats) {
  auto ok =
      parseOriginMap(" https://a.example=http://127.0.0.1:1 , https://*.b.example=http://x:2");
  ASSERT_TRUE((std::holds_alternative<std::vector<OriginPair>>(ok)));
  const auto& pairs = std::get<std::vector<OriginPair>>(ok);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[1].from.text(), "https://*.b.example");
  EXPECT_EQ(pairs[1].to.authority(), "x:2");
  EXPECT_TRUE(std::get<std::vector<OriginPair>>(parseOriginMap("")).empty());

  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {
      {"https://a.example", "\"https://a.example\" is not FROM=TO"},
      {"https://a.example=http://x,", "\"\" is not FROM=TO"},
      {"https://a.example=http://*.x", "\"http://*.x\" is not an origin: a wildcard"},
      {"https://A.example=http://x,https://a.example:443=http://y",
       "https://a.example is mapped twice"},
      {"a.example=http://x", "\"a.example\" is not an origin: not scheme://host[:port]"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.text);
    auto r = parseOriginMap(b.text);
    ASSERT_TRUE(std::holds_alternative<std::string>(r));
    EXPECT_EQ(std::get<std::string>(r).rfind(b.error, 0), 0u) << std::get<std::string>(r);
  }
}

}  // namespace
}  // namespace kestrun::text
