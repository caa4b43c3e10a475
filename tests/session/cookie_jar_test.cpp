#include "session/cookie_jar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrun::session {
namespace {

constexpr std::int64_t now = 1'700'000'000;  // 2023-11-14T22:13:20Z

Origin at(std::string url) {
  auto o = originOf(url);
  EXPECT_TRUE(o) << url;
  return o.value_or(Origin{});
}

// The Cookie line the jar sends to `url`, "a=1; b=2".
std::string sent(const CookieJar& jar, const std::string& url, std::int64_t when = now) {
  std::vector<std::pair<std::string, std::string>> out;
  jar.collect(at(url), when, out);
  std::string line;
  for (const auto& [n, v] : out) line += (line.empty() ? "" : "; ") + n + "=" + v;
  return line;
}

TEST(CookieJar, Origins) {
  Origin o = at("https://Shop.Example.COM:8443/a/b?x=1");
  EXPECT_EQ(o.host, "shop.example.com");
  EXPECT_EQ(o.path, "/a/b");
  EXPECT_TRUE(o.secure);
  EXPECT_EQ(at("http://[::1]:80").host, "::1");
  EXPECT_EQ(at("http://h").path, "/");
  EXPECT_FALSE(originOf("ftp://h/"));
  EXPECT_FALSE(originOf("/relative"));
}

TEST(CookieJar, DomainMatching) {
  struct Case {
    const char* setFrom;
    const char* setCookie;
    const char* askUrl;
    bool sent;
  } cases[] = {
      // host-only: the exact host only
      {"http://example.com/", "a=1", "http://example.com/", true},
      {"http://example.com/", "a=1", "http://www.example.com/", false},
      {"http://www.example.com/", "a=1", "http://example.com/", false},
      // Domain: the domain and its subdomains, a leading dot ignored, case folded
      {"http://www.example.com/", "a=1; Domain=example.com", "http://example.com/", true},
      {"http://www.example.com/", "a=1; Domain=.Example.com", "http://x.y.example.com/", true},
      {"http://www.example.com/", "a=1; Domain=example.com", "http://badexample.com/", false},
      // a Domain the setting host does not match is refused
      {"http://example.com/", "a=1; Domain=other.com", "http://other.com/", false},
      {"http://example.com/", "a=1; Domain=www.example.com", "http://www.example.com/", false},
      // a bare top-level name cannot take a zone; an IP address matches itself only
      {"http://example.com/", "a=1; Domain=com", "http://other.com/", false},
      {"http://127.0.0.1/", "a=1; Domain=0.0.1", "http://127.0.0.1/", false},
      {"http://127.0.0.1/", "a=1", "http://127.0.0.1/", true},
      {"http://localhost/", "a=1; Domain=localhost", "http://localhost/", true},
      // an empty Domain attribute is ignored: host-only
      {"http://example.com/", "a=1; Domain=", "http://www.example.com/", false},
  };
  for (const Case& c : cases) {
    CookieJar jar;
    jar.store(c.setCookie, at(c.setFrom), now);
    EXPECT_EQ(sent(jar, c.askUrl), c.sent ? "a=1" : "")
        << c.setCookie << " from " << c.setFrom << " to " << c.askUrl;
  }
}

TEST(CookieJar, PathMatching) {
  struct Case {
    const char* setFrom;
    const char* setCookie;
    const char* askPath;
    bool sent;
  } cases[] = {
      {"/", "a=1; Path=/docs", "/docs", true},
      {"/", "a=1; Path=/docs", "/docs/web", true},
      {"/", "a=1; Path=/docs", "/docsets", false},
      {"/", "a=1; Path=/docs/", "/docs/x", true},
      {"/", "a=1; Path=/docs/", "/docs", false},
      {"/", "a=1; Path=/", "/anything", true},
      // default path: the request path up to its last slash
      {"/shop/cart/add", "a=1", "/shop/cart", true},
      {"/shop/cart/add", "a=1", "/shop/cart/view", true},
      {"/shop/cart/add", "a=1", "/shop", false},
      {"/login", "a=1", "/account", true},
      // a Path that is not absolute falls back to the default path
      {"/shop/login", "a=1; Path=relative", "/shop/x", true},
      {"/shop/login", "a=1; Path=relative", "/other", false},
  };
  for (const Case& c : cases) {
    CookieJar jar;
    jar.store(c.setCookie, at(std::string("http://h") + c.setFrom), now);
    EXPECT_EQ(sent(jar, std::string("http://h") + c.askPath), c.sent ? "a=1" : "")
        << c.setCookie << " from " << c.setFrom << " to " << c.askPath;
  }
}

TEST(CookieJar, ExpiryAndSecure) {
  struct Case {
    const char* setCookie;
    std::int64_t askAt;
    const char* askUrl;
    bool sent;
  } cases[] = {
      {"a=1", now + 100'000'000, "http://h/", true},  // session cookie
      {"a=1; Max-Age=60", now + 59, "http://h/", true},
      {"a=1; Max-Age=60", now + 60, "http://h/", false},
      {"a=1; Max-Age=0", now, "http://h/", false},
      {"a=1; Max-Age=-5", now, "http://h/", false},
      {"a=1; Max-Age=abc", now + 100'000'000, "http://h/", true},  // ignored
      {"a=1; Expires=Wed, 15 Nov 2023 00:00:00 GMT", now, "http://h/", true},
      {"a=1; Expires=Wed, 15 Nov 2023 00:00:00 GMT", now + 86400, "http://h/", false},
      {"a=1; Expires=Thu, 01 Jan 1970 00:00:00 GMT", now, "http://h/", false},
      {"a=1; expires=Sunday, 06-Nov-94 08:49:37 GMT", now, "http://h/", false},
      {"a=1; Expires=not a date", now + 100'000'000, "http://h/", true},  // ignored
      // Max-Age wins over Expires, whatever their order
      {"a=1; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=60", now + 30, "http://h/", true},
      {"a=1; Max-Age=60; Expires=Fri, 01 Jan 2100 00:00:00 GMT", now + 61, "http://h/", false},
      {"a=1; Secure", now, "http://h/", false},
      {"a=1; Secure", now, "https://h/", true},
      {"a=1; secure; HttpOnly", now, "https://h/", true},
  };
  for (const Case& c : cases) {
    CookieJar jar;
    jar.store(c.setCookie, at("https://h/"), now);
    EXPECT_EQ(sent(jar, c.askUrl, c.askAt), c.sent ? "a=1" : "")
        << c.setCookie << " at +" << (c.askAt - now) << " to " << c.askUrl;
  }
}

TEST(CookieJar, CookieDates) {
  EXPECT_EQ(parseCookieDate("Thu, 01 Jan 1970 00:00:00 GMT"), 0);
  EXPECT_EQ(parseCookieDate("Tue, 14 Nov 2023 22:13:20 GMT"), now);
  EXPECT_EQ(parseCookieDate("14-nov-23 22:13:20"), now);           // two-digit year
  EXPECT_EQ(parseCookieDate("Nov 14 22:13:20 2023"), now);         // asctime order
  EXPECT_FALSE(parseCookieDate("Fri, 31 Feb 2023 00:00:00 GMT"));  // no such day
  EXPECT_FALSE(parseCookieDate("Tue, 14 Nov 2023 24:00:00 GMT"));
  EXPECT_FALSE(parseCookieDate("Tue, 14 Nov 1600 00:00:00 GMT"));
  EXPECT_FALSE(parseCookieDate("14 Nov 2023"));  // no time
  // Runs of digits far past what an int holds are wrong tokens, not an overflow.
  EXPECT_FALSE(parseCookieDate("Tue, 14 Nov 99999999999999999999 22:13:20 GMT"));
  EXPECT_FALSE(parseCookieDate("Tue, 14 Nov 2023 99999999999999999999:13:20 GMT"));
  EXPECT_EQ(parseCookieDate("Tue, 99999999999999999999 14 Nov 2023 22:13:20 GMT"), now);
}

TEST(CookieJar, ReplacementAndOrder) {
  CookieJar jar;
  const Origin from = at("http://www.example.com/shop/cart");
  jar.store("sid=old", from, now);
  jar.store("lang=en; Path=/", from, now);
  jar.store("deep=1; Path=/shop/cart", from, now);
  jar.store("wide=1; Domain=example.com; Path=/", from, now);
  // Same name, domain and path: replaced in place, keeping its creation order.
  jar.store("sid=new", from, now);
  // Same name, other path or other domain: a cookie of its own.
  jar.store("lang=fr; Path=/shop", from, now);
  jar.store("lang=de; Domain=example.com; Path=/", from, now);
  EXPECT_EQ(jar.size(), 6u);
  // Longer paths first, then earlier creation first.
  EXPECT_EQ(sent(jar, "http://www.example.com/shop/cart"),
            "deep=1; sid=new; lang=fr; lang=en; wide=1; lang=de");
  EXPECT_EQ(sent(jar, "http://example.com/"), "wide=1; lang=de");
  // An expired replacement deletes.
  jar.store("sid=gone; Max-Age=0", from, now);
  jar.store("wide=x; Domain=example.com; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT", from, now);
  EXPECT_EQ(sent(jar, "http://www.example.com/shop/cart"), "deep=1; lang=fr; lang=en; lang=de");
}

TEST(CookieJar, MalformedAndBounded) {
  CookieJar jar;
  const Origin from = at("http://h/");
  for (const char* bad : {"", "novalue", "=v", " ; a=1", ";"}) jar.store(bad, from, now);
  EXPECT_TRUE(jar.empty());
  jar.store(" spaced = v 1 ;Path = / ", from, now);
  jar.store("empty=", from, now);
  EXPECT_EQ(sent(jar, "http://h/x"), "spaced=v 1; empty=");
  CookieJar full;
  for (std::size_t i = 0; i < CookieJar::maxCookies + 10; ++i)
    full.store("c" + std::to_string(i) + "=1", from, now);
  EXPECT_EQ(full.size(), CookieJar::maxCookies);
  EXPECT_EQ(sent(full, "http://h/").substr(0, 8), "c10=1; c");  // the earliest went first
}

// A jar holds at most maxBytes: a cookie that would pass them is ignored and counted.
TEST(CookieJar, BytesAreBounded) {
  CookieJar jar;
  const Origin from = at("http://h/");
  const std::uint64_t ignored = CookieJar::ignoredOverBytes();
  const std::string big(CookieJar::maxBytes / 2, 'v');
  jar.store("a=" + big, from, now);
  jar.store("b=" + big, from, now);  // passes the bound by its name and paths
  jar.store("c=" + std::string(CookieJar::maxBytes + 1, 'v'), from, now);
  jar.store("a=" + big + "x", from, now);  // a replacement: the room of what it replaces
  EXPECT_EQ(CookieJar::ignoredOverBytes() - ignored, 2u);
  EXPECT_TRUE(sent(jar, "http://h/") == "a=" + big + "x");
  jar.store("a=small", from, now);
  jar.store("b=" + big, from, now);  // room again
  EXPECT_TRUE(sent(jar, "http://h/") == "a=small; b=" + big);
  EXPECT_LE(jar.bytes(), CookieJar::maxBytes);
  jar.store("a=gone; Max-Age=0", from, now);
  jar.store("b=gone; Max-Age=0", from, now);
  EXPECT_EQ(jar.bytes(), 0u);
}

}  // namespace
}  // namespace kestrun::session
