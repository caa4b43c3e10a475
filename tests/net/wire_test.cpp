// The request as it goes on the wire: URL checks, target rebuilding, header rules.
#include "net/wire.h"

#include <gtest/gtest.h>

#include "base/version.h"
#include "net/client.h"
#include "net/prepared_head.h"

namespace kestrun::net {
namespace {

// Held as a std::string so the expected heads below can be joined with + to string literals.
const std::string ua = kestrun::userAgent;

using boost::system::error_code;

// The head written afresh; a head prepared from the same request must say the same.
std::string head(const Request& r, error_code* ec = nullptr) {
  // Writes the head twice, once through parseUrl and writeHead and once through prepareHead and
  // preparedHeadFor, and demands the same error or the same bytes from both. A test that calls
  // this helper therefore checks both ways at once.
  wire::Url url;
  auto e = wire::parseUrl(r.url, url);
  std::string out;
  bool close = false;
  // writeHead needs a parsed Url, so an error from parseUrl skips it and becomes the result.
  if (!e) e = wire::writeHead(r, url, out, close);
  if (ec) *ec = e;

  const auto prepared = prepareHead(r);
  std::string buffer;
  std::string_view text;
  // The URL error kept in the prepared head comes first, as parseUrl comes first above;
  // preparedHeadFor runs only when there is none.
  auto pe =
      prepared->urlError ? prepared->urlError : wire::preparedHeadFor(*prepared, r, buffer, text);
  EXPECT_EQ(pe, e) << r.url;
  // After an error neither text nor out has a meaning, so the bytes are compared on success alone.
  if (!e) {
    EXPECT_EQ(text, out);
    EXPECT_EQ(prepared->closeRequested, close);
  }
  // An empty string stands for an error, which lets a caller without an error_code tell success by
  // a non-empty head.
  return e ? "" : out;
}

// EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and this function has
// to return a string. After a failed parse it goes on and the comparison in the caller fails as
// well.
std::string target(std::string_view url) {
  wire::Url u;
  EXPECT_FALSE(wire::parseUrl(url, u)) << url;
  std::string out;
  wire::appendTarget(u, out);
  return out;
}

TEST(Wire, HeaderNamesAreNormalised) {
  // A letter at the start or after a hyphen becomes upper case and other ASCII letters lower case.
  // A digit after a hyphen uses up that place, so 2x keeps its small x, and a space starts no new
  // word. A leading colon leaves the name as it was, and bytes outside ASCII pass through.
  const std::pair<const char*, const char*> cases[] = {
      {"content-type", "Content-Type"},
      {"X-FORWARDED-FOR", "X-Forwarded-For"},
      {"accept", "Accept"},
      {"x--y", "X--Y"},
      {":authority", ":authority"},
      {"sec-ch-ua-2x", "Sec-Ch-Ua-2x"},
      {"x weird(1)", "X weird(1)"},
      {"x-\xc3\xbc", "X-\xc3\xbc"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    wire::normalizeHeaderName(in, out);
    EXPECT_EQ(out, want) << in;
  }
}

TEST(Wire, TargetIsRebuiltFromTheUrl) {
  // The path is decoded, its dot segments resolved and its slashes merged, then it is encoded
  // again: %2e%2E acts as "..", and %2F becomes a separator. A decoded ? or # must come out
  // encoded, or it would start a query or fragment. A percent sign without two hex digits turns
  // into %25. The query keeps its own escapes and dot segments. The literal with \x01 is split
  // because the c after it would otherwise be read as another hex digit.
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
      {"http://h/a\tb\x01"
       "c\x7f",
       "/a%09b%01c%7F"},
      {"http://h/a\r\nb", "/a%0D%0Ab"},
      {"http://h/p?a\tb c\x01", "/p?a%09b%20c\x01"},
      {"http://h/p/../q?x=/../#f", "/q?x=/../#f"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(target(url), want) << url;
}

TEST(Wire, UrlsThatCannotBeSent) {
  // Ports 0 and 70000 lie outside 1 to 65535. A line break in the query or fragment is refused
  // here, while one in the path is accepted and escaped, as the target test shows. "http:a/b" has
  // a scheme that passes, so its error is the lack of a host.
  const std::pair<const char*, Errc> cases[] = {
      {"ftp://h/x", Errc::badScheme},
      {"h/x", Errc::badScheme},
      {"http:a/b", Errc::noHost},
      {"http:///path", Errc::noHost},
      {"http://h:0/", Errc::badUrl},
      {"http://h:70000/", Errc::badUrl},
      {"http://h/?a\r\nX: y", Errc::badUrl},
      {"http://[zz]/", Errc::badUrl},
      {"http://h/#a\nb", Errc::badUrl},
      {"http://h\t/", Errc::badUrl},
  };
  for (const auto& [url, want] : cases) {
    wire::Url u;
    EXPECT_EQ(wire::parseUrl(url, u), error_code(want)) << url;
  }
}

TEST(Wire, UrlPartsAndPoolKey) {
  wire::Url u;
  // ASSERT, since the checks below read the parts that a failed parse would not have filled in.
  ASSERT_FALSE(wire::parseUrl("HTTPS://user:pw@Example.COM:8443/x", u));
  EXPECT_TRUE(u.tls);
  EXPECT_EQ(u.host, "Example.COM");
  // The Host value keeps the case of the URL and names the port, 8443, because it is not the
  // default one for https.
  EXPECT_EQ(u.hostHeader, "Example.COM:8443");
  EXPECT_EQ(u.port, "8443");
  std::string key;
  wire::appendPoolKey(u, key);
  // The key has the host in lower case, so URLs that differ only in the host's case share a key.
  // The user and password do not appear in it.
  EXPECT_EQ(key, "https://example.com:8443");

  // The same Url is parsed into again, so host and port from the first URL must be replaced. The
  // brackets are dropped from the host but stay in the Host value, and port 80 is filled in from
  // the scheme without showing there.
  ASSERT_FALSE(wire::parseUrl("http://[::1]/", u));
  EXPECT_EQ(u.host, "::1");
  EXPECT_TRUE(u.hostIsIp);
  EXPECT_EQ(u.hostHeader, "[::1]");
  EXPECT_EQ(u.port, "80");
}

TEST(Wire, GoldenRequest) {
  // Fixes the whole head byte for byte, including the order of its lines: User-Agent, Host and the
  // two body headers lead whatever order they were set in, and Cookie and Connection end it. Host
  // and Content-Length are worked out from the URL and the body, so the values set for them are
  // not sent, nor are Transfer-Encoding and the names with a colon.
  Request r;
  r.method = "POST";
  r.url = "http://Shop.example:8080/a/../cart//add?id=7&x=%41#top";
  r.setHeader("accept", "*/*");
  r.setHeader(":method", "POST");  // a browser's HTTP/2 recording: its request line
  r.setHeader(":authority", "shop.example");
  r.setHeader("cookie", "a=1; b=2");
  r.setHeader("host", "evil.example");
  r.setHeader("x-trace", "first");
  r.setHeader("Transfer-Encoding", "chunked");
  r.setHeader("content-length", "banana");
  // Cookies set under two spellings of the name are joined into one line with "; " between the
  // pairs, and both values of a stay. The second x-trace, by contrast, replaces the first.
  r.setHeader("Cookie", "c=3;a=9");
  r.setHeader("connection", "close");
  r.setHeader("user-agent", "Recorder/1.0");
  r.setHeader("X-TRACE", "second");
  // Three bytes, hence Content-Length: 3 in place of "banana". The form Content-Type is supplied
  // because the request sets none.
  r.setBody("q=1");
  EXPECT_EQ(head(r),
            "POST /cart/add?id=7&x=%41#top HTTP/1.1\r\n"
            "User-Agent: Recorder/1.0\r\n"
            "Host: Shop.example:8080\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n"
            "Content-Length: 3\r\n"
            "Accept: */*\r\n"
            "X-Trace: second\r\n"
            "Cookie: a=1; b=2; c=3; a=9\r\n"
            "Connection: close\r\n"
            "\r\n");
}

TEST(Wire, DefaultsForGetAndOtherMethods) {
  // No method is set, and the head still says GET. Without a body there is no Content-Length line.
  Request get;
  get.url = "http://h/";
  EXPECT_EQ(head(get), "GET / HTTP/1.1\r\nUser-Agent: " + ua + "\r\nHost: h\r\n\r\n");

  // A DELETE without a body does declare Content-Length: 0, unlike the GET above and the HEAD
  // below.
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
  // A null header or body means that the setter is not called, so "no body" stays apart from an
  // empty one.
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
      {"GET", "Bad\nName", "v", nullptr, Errc::badHeader},
      {"GET", "Bad\rName", "v", nullptr, Errc::badHeader},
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
    // The returned text is not needed, but the helper also checks that a prepared head refuses the
    // request with the same error.
    head(r, &ec);
    EXPECT_EQ(ec, error_code(c.want)) << c.method << " " << (c.header ? c.header : "");
  }
  // An empty body on a GET counts as none, so the request is accepted; the helper would return an
  // empty string had it been refused.
  Request getEmptyBody;
  getEmptyBody.url = "http://h/";
  getEmptyBody.setBody("");
  EXPECT_NE(head(getEmptyBody), "");
}

// A head prepared once serves requests that differ in body and cookies: each one's bytes are
// those of a head written afresh for it.
TEST(Wire, PreparedHeadTakesEachBodyAndCookies) {
  // Builds requests that differ in method, body and cookies alone; a null body or cookie is left
  // unset.
  auto request = [](const char* method, const char* body, const char* cookie) {
    Request r;
    r.method = method;
    r.url = "http://h:81/p?q";
    r.setHeader("X-A", "1");
    r.setHeader("Connection", "close");
    if (cookie) r.setHeader("Cookie", cookie);
    if (body) r.setBody(body);
    return r;
  };
  // The head is prepared from recorded and then asked for sent. cookiesSet is true in the rows
  // whose cookies differ from the recorded ones.
  struct Case {
    Request recorded, sent;
    bool cookiesSet;
  };
  // The bodies change the length line in both directions: 3 bytes become 0, or 12, which takes a
  // second digit.
  const Case cases[] = {
      {request("POST", "abc", nullptr), request("POST", "abc", nullptr), false},
      {request("POST", "abc", nullptr), request("POST", "", nullptr), false},
      {request("POST", "abc", nullptr), request("POST", "0123456789ab", nullptr), false},
      {request("PUT", "", "a=1"), request("PUT", "xy", "a=1"), false},
      {request("POST", "abc", "a=1"), request("POST", "abc", "b=2; a=3"), true},
      {request("POST", "abc", "a=1"), request("POST", "abcd", nullptr), true},
      {request("GET", nullptr, nullptr), request("GET", nullptr, "s=9"), true},
      {request("GET", nullptr, "a=1; b=2"), request("GET", nullptr, "a=1; b=2"), false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto prepared = prepareHead(cases[i].recorded);
    Request sent = cases[i].sent;
    sent.cookiesSet = cases[i].cookiesSet;
    std::string buffer;
    std::string_view text;
    ASSERT_FALSE(wire::preparedHeadFor(*prepared, sent, buffer, text)) << i;
    // The expected bytes come from the helper, which writes the head for the sent request on its
    // own, without the recorded one.
    EXPECT_EQ(text, head(cases[i].sent)) << i;
  }

  // Refusals in the order a head written afresh finds them.
  const auto get = prepareHead(request("GET", nullptr, nullptr));
  // Two faults in one request, a body on a GET and a line break in the cookie. The body is
  // reported first, and once it is cleared the cookie's error shows.
  Request withBody = request("GET", "x", "a=1\nb");
  withBody.cookiesSet = true;
  std::string buffer;
  std::string_view text;
  EXPECT_EQ(wire::preparedHeadFor(*get, withBody, buffer, text), error_code(Errc::bodyNotAllowed));
  withBody.body.clear();
  EXPECT_EQ(wire::preparedHeadFor(*get, withBody, buffer, text), error_code(Errc::badHeader));
  // This one has a body as well as a bad method, and the method is reported first. prepareHead
  // itself still returns a head; the error comes from preparedHeadFor.
  Request badMethod = request("GET /x HTTP/1.1\r\n", "x", nullptr);
  EXPECT_EQ(wire::preparedHeadFor(*prepareHead(badMethod), badMethod, buffer, text),
            error_code(Errc::badMethod));
  EXPECT_EQ(prepareHead(request("GET", nullptr, nullptr))->poolKey, "http://h:81");
  Request noScheme;
  noScheme.url = "ftp://h/";
  // A URL that cannot be parsed still yields a prepared head, which carries the error for the
  // sender to check.
  EXPECT_EQ(prepareHead(noScheme)->urlError, error_code(Errc::badScheme));
}

}  // namespace
}  // namespace kestrun::net
