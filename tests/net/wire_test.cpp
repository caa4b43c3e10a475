// The request as it goes on the wire: URL checks, target rebuilding, header rules.
#include "net/wire.h"

#include <gtest/gtest.h>

#include "base/version.h"
#include "net/client.h"

namespace kestrun::net {
namespace {

const std::string ua = kestrun::userAgent;

using boost::system::error_code;

std::string head(const Request& r, error_code* ec = nullptr) {
  wire::Url url;
  auto e = wire::parseUrl(r.url, url);
  std::string out;
  bool close = false;
  if (!e) e = wire::writeHead(r, url, out, close);
  if (ec) *ec = e;
  return e ? "" : out;
}

std::string target(std::string_view url) {
  wire::Url u;
  EXPECT_FALSE(wire::parseUrl(url, u)) << url;
  std::string out;
  wire::appendTarget(u, out);
  return out;
}

TEST(Wire, HeaderNamesAreNormalised) {
  const std::pair<const char*, const char*> cases[] = {
      {"content-type", "Content-Type"},
      {"X-FORWARDED-FOR", "X-Forwarded-For"},
      {"accept", "Accept"},
      {"x--y", "X--Y"},
      {":authority", ":authority"},
      {"sec-ch-ua-2x", "Sec-Ch-Ua-2x"},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    wire::normalizeHeaderName(in, out);
    EXPECT_EQ(out, want) << in;
  }
}

TEST(Wire, TargetIsRebuiltFromTheUrl) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://h", "/"},
      {"http://h/", "/"},
      {"http://h/a//b///c", "/a/b/c"},
      {"http://h/a/./b/../c", "/a/c"},
      {"http://h/a/b/..", "/a/"},
      {"http://h/../../x", "/x"},
      {"http://h/a/%2e%2E/b", "/b"},
      {"http://h/a%2Fb", "/a/b"},
      {"http://h/dir/", "/dir/"},
      {"http://h/sp%20ace+plus", "/sp%20ace%2Bplus"},
      {"http://h/keep&,-.:=_~az09", "/keep&,-.:=_~az09"},
      {"http://h/x;y@z!$'()*", "/x%3By%40z%21%24%27%28%29%2A"},
      {"http://h/%C3%A9t%c3%a9", "/%C3%A9t%C3%A9"},
      {"http://h/bad%zzescape%", "/bad%25zzescape%25"},
      {"http://h/a%3Fb%23c", "/a%3Fb%23c"},
      {"http://h/p?q=1&r=%2F|x", "/p?q=1&r=%2F|x"},
      {"http://h/p?", "/p?"},
      {"http://h/p?a b", "/p?a%20b"},
      {"http://h/p#frag", "/p#frag"},
      {"http://h/p/../q?x=/../#f", "/q?x=/../#f"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(target(url), want) << url;
}

TEST(Wire, UrlsThatCannotBeSent) {
  const std::pair<const char*, Errc> cases[] = {
      {"ftp://h/x", Errc::badScheme},       {"h/x", Errc::badScheme},
      {"http:a/b", Errc::noHost},           {"http:///path", Errc::noHost},
      {"http://h:0/", Errc::badUrl},        {"http://h:70000/", Errc::badUrl},
      {"http://h/a\r\nX: y", Errc::badUrl}, {"http://[zz]/", Errc::badUrl},
  };
  for (const auto& [url, want] : cases) {
    wire::Url u;
    EXPECT_EQ(wire::parseUrl(url, u), error_code(want)) << url;
  }
}

TEST(Wire, UrlPartsAndPoolKey) {
  wire::Url u;
  ASSERT_FALSE(wire::parseUrl("HTTPS://user:pw@Example.COM:8443/x", u));
  EXPECT_TRUE(u.tls);
  EXPECT_EQ(u.host, "Example.COM");
  EXPECT_EQ(u.hostHeader, "Example.COM:8443");
  EXPECT_EQ(u.port, "8443");
  std::string key;
  wire::appendPoolKey(u, key);
  EXPECT_EQ(key, "https://example.com:8443");

  ASSERT_FALSE(wire::parseUrl("http://[::1]/", u));
  EXPECT_EQ(u.host, "::1");
  EXPECT_TRUE(u.hostIsIp);
  EXPECT_EQ(u.hostHeader, "[::1]");
  EXPECT_EQ(u.port, "80");
}

TEST(Wire, GoldenRequest) {
  Request r;
  r.method = "POST";
  r.url = "http://Shop.example:8080/a/../cart//add?id=7&x=%41#top";
  r.setHeader("accept", "*/*");
  r.setHeader("cookie", "a=1; b=2");
  r.setHeader("host", "evil.example");
  r.setHeader("x-trace", "first");
  r.setHeader("Transfer-Encoding", "chunked");
  r.setHeader("content-length", "banana");
  r.setHeader("Cookie", "c=3;a=9");
  r.setHeader("connection", "close");
  r.setHeader("user-agent", "Recorder/1.0");
  r.setHeader("X-TRACE", "second");
  r.setBody("q=1");
  EXPECT_EQ(head(r),
            "POST /cart/add?id=7&x=%41#top HTTP/1.1\r\n"
            "User-Agent: Recorder/1.0\r\n"
            "Host: Shop.example:8080\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n"
            "Content-Length: 3\r\n"
            "Accept: */*\r\n"
            "X-Trace: second\r\n"
            "Cookie: a=9; b=2; c=3\r\n"
            "Connection: close\r\n"
            "\r\n");
}

TEST(Wire, DefaultsForGetAndOtherMethods) {
  Request get;
  get.url = "http://h/";
  EXPECT_EQ(head(get), "GET / HTTP/1.1\r\nUser-Agent: " + ua + "\r\nHost: h\r\n\r\n");

  Request del;
  del.method = "DELETE";
  del.url = "http://h/r";
  del.setHeader("Connection", "keep-alive");
  del.setHeader("Content-Type", "text/plain");
  EXPECT_EQ(head(del),
            "DELETE /r HTTP/1.1\r\nUser-Agent: " + ua +
                "\r\nHost: h\r\n"
                "Content-Type: text/plain\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n");

  Request headWithType;
  headWithType.method = "HEAD";
  headWithType.url = "http://h/";
  headWithType.setHeader("Content-Type", "a/b");
  EXPECT_EQ(head(headWithType),
            "HEAD / HTTP/1.1\r\nUser-Agent: " + ua + "\r\nHost: h\r\nContent-Type: a/b\r\n\r\n");
}

TEST(Wire, RequestsThatAreRefused) {
  struct Case {
    const char* method;
    const char* header;
    const char* value;
    const char* body;
    Errc want;
  };
  const Case cases[] = {
      {"GET", nullptr, nullptr, "x", Errc::bodyNotAllowed},
      {"HEAD", nullptr, nullptr, "x", Errc::bodyNotAllowed},
      {"GET", "X-A", "v\r\nInjected: 1", nullptr, Errc::badHeader},
      {"GET", "Bad Name", "v", nullptr, Errc::badHeader},
      {"GET", "Cookie", "a=1\nb", nullptr, Errc::badHeader},
      {"GET /x HTTP/1.1\r\n", nullptr, nullptr, nullptr, Errc::badMethod},
  };
  for (const auto& c : cases) {
    Request r;
    r.method = c.method;
    r.url = "http://h/";
    if (c.header) r.setHeader(c.header, c.value);
    if (c.body) r.setBody(c.body);
    error_code ec;
    head(r, &ec);
    EXPECT_EQ(ec, error_code(c.want)) << c.method << " " << (c.header ? c.header : "");
  }
  Request getEmptyBody;
  getEmptyBody.url = "http://h/";
  getEmptyBody.setBody("");
  EXPECT_NE(head(getEmptyBody), "");
}

}  // namespace
}  // namespace kestrun::net
