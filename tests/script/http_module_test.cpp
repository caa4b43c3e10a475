// The scripts' http module against the local test server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "script_fixture.h"

namespace kestrun::script {
namespace {

using testkit::Fault;
using testkit::makeReply;
using testkit::RecordedRequest;
using testkit::Reply;
using testkit::TestServer;

// Gives each test its own script state and test server. googletest builds a new fixture object per
// test, so handlers and recorded requests from one test are not seen by the next.
class HttpTest : public ScriptTest {
 protected:
  // The base class goes first because setGlobal and eval work on the script state. Scripts then
  // find the module in the global http and the server's root URL in base.
  void SetUp() override {
    ScriptTest::SetUp();
    // Paths without a handler echo the request, so GET on /a answers with the six bytes "GET /a".
    // Several tests rely on that text or its length.
    server.fallback(
        [](const RecordedRequest& r) { return makeReply(200, r.method + " " + r.target); });
    setGlobal("base", server.url(""));
    // eval gives the chunk's return values joined by "|", an empty string when there are none, and
    // text starting with "error: " when the script raises.
    ASSERT_EQ(eval("http = require('http')"), "");
  }
  // Returns a copy of the newest recorded request. With nothing recorded it is a blank request, so
  // a comparison fails instead of back() being called on an empty list. After a redirect this is
  // the final hop.
  RecordedRequest last() const {
    auto all = server.recorded();
    return all.empty() ? RecordedRequest{} : all.back();
  }
  TestServer server;
};

// Comparing metatables proves that a response carries the very table the module publishes as
// http.response, which the metamethod test further down depends on.
TEST_F(HttpTest, ModuleShape) {
  EXPECT_EQ(
      eval("return require('http') == http, type(http.get), type(http.post), type(http.put),"
           " type(http.delete), type(http.head), type(http.patch), type(http.request),"
           " type(http.request_batch), getmetatable(http.get(base .. '/x')) == http.response"),
      "true|function|function|function|function|function|function|function|function|true");
}

// Each row fixes one rule of how options combine. The query option replaces the URL's own, so
// /q?y=2#frag with x=1 is sent as /q?x=1, and an empty one leaves /q. A body beats a form, and a
// Cookie header beats the cookies table. Options of the wrong type are ignored. A bodiless PUT
// sends Content-Length 0, while GET and DELETE send none.
TEST_F(HttpTest, OptionsAndTheirOrder) {
  struct Case {
    const char* call;
    const char* method;
    const char* target;
    const char* body;
    // A row with an empty list checks no headers beyond the User-Agent that every request must
    // carry.
    std::vector<std::pair<const char*, const char*>> headers;  // "" value: must be absent
  } cases[] = {
      {"http.request('post', base .. '/f', {body = 'a=1'})",
       "POST",
       "/f",
       "a=1",
       {{"Content-Length", "3"}, {"Content-Type", ""}}},
      {"http.post(base .. '/f', {form = 'a=1&b=2'})",
       "POST",
       "/f",
       "a=1&b=2",
       {{"Content-Type", "application/x-www-form-urlencoded"}}},
      {"http.post(base .. '/f', {body = 'b', form = 'f'})",
       "POST",
       "/f",
       "b",
       {{"Content-Type", ""}}},
      {"http.get(base .. '/q?y=2#frag', {query = 'x=1'})", "GET", "/q?x=1", "", {}},
      {"http.get(base .. '/q?y=2', {query = ''})", "GET", "/q", "", {}},
      {"http.get(base .. '/h', {headers = {['x-count'] = 5, ['X-FLAG'] = true}})",
       "GET",
       "/h",
       "",
       {{"X-Count", "5"}, {"X-Flag", "true"}}},
      {"http.get(base .. '/c', {cookies = {a = 1}})", "GET", "/c", "", {{"Cookie", "a=1"}}},
      {"http.get(base .. '/c', {cookies = {a = 'x y'}})",
       "GET",
       "/c",
       "",
       {{"Cookie", "a=\"x y\""}}},
      {"http.get(base .. '/c', {cookies = {a = 1}, headers = {cookie = 'b=2'}})",
       "GET",
       "/c",
       "",
       {{"Cookie", "b=2"}}},
      {"http.post(base .. '/f', {form = 'a', headers = {['content-type'] = 'text/plain'}})",
       "POST",
       "/f",
       "a",
       {{"Content-Type", "text/plain"}}},
      {"http.get(base .. '/w', {query = 5, body = 7, form = {}, headers = 'x', cookies = 1})",
       "GET",
       "/w",
       "",
       {{"Content-Length", ""}}},
      {"http.put(base .. '/p')", "PUT", "/p", "", {{"Content-Length", "0"}}},
      {"http.patch(base .. '/p', {body = 'z'})", "PATCH", "/p", "z", {}},
      {"http.delete(base .. '/d')", "DELETE", "/d", "", {{"Content-Length", ""}}},
      {"http.head(base .. '/d')", "HEAD", "/d", "", {}},
      {"http.request('', base .. '/e')", "GET", "/e", "", {}},
      {"http.request('options', base .. '/e')", "OPTIONS", "/e", "", {}},
      {"http.get(base .. '/d')",
       "GET",
       "/d",
       "",
       {{"Accept-Encoding", "gzip"}, {"Accept", ""}, {"Expect", ""}}},
      {"http.get(base .. '/d', {headers = {range = 'bytes=0-1'}})",
       "GET",
       "/d",
       "",
       {{"Accept-Encoding", ""}}},
      {"http.get(base .. '/d', {headers = {['User-Agent'] = 'mine'}})",
       "GET",
       "/d",
       "",
       {{"User-Agent", "mine"}}},
      // No interim response comes: the body goes out after a second.
      {"http.post(base .. '/x', {body = 'e', headers = {Expect = '100-continue'}})",
       "POST",
       "/x",
       "e",
       {{"Expect", "100-continue"}}},
      {"http.get(base .. '/d', {headers = {['Content-Length'] = '9', ['Transfer-Encoding'] = "
       "'chunked'}})",
       "GET",
       "/d",
       "",
       {{"Content-Length", ""}, {"Transfer-Encoding", ""}}},
  };
  for (const auto& c : cases) {
    // This must stop the test: after a failed call, last() could still return the previous row's
    // request and the checks below would judge the wrong one. If r is nil, indexing it raises, so
    // the message shows up in place of "200|nil".
    ASSERT_EQ(eval(std::string("local r, e = ") + c.call + " return r.status_code, e"), "200|nil")
        << c.call;
    RecordedRequest r = last();
    EXPECT_EQ(r.method, c.method) << c.call;
    EXPECT_EQ(r.target, c.target) << c.call;
    EXPECT_EQ(r.body, c.body) << c.call;
    EXPECT_FALSE(r.header("User-Agent").empty()) << c.call;
    // The row that sends x-count looks it up as X-Count, so the spelling of a name must not matter
    // between script and check.
    for (const auto& [name, value] : c.headers) EXPECT_EQ(r.header(name), value) << c.call;
  }
}

// Repeated names resolve differently in the two tables: for headers the first value wins, for
// cookies the last.
TEST_F(HttpTest, ResponseFields) {
  // Of the five cookies two names survive: a ends as 3, replacing 1, and b loses its quotes. The
  // name with a space and the entry without "=" are dropped, so the script counts n = 2.
  server.handle("/r", makeReply(201, "hello",
                                {{"x-twice", "first"},
                                 {"X-Twice", "second"},
                                 {"Set-Cookie", "a=1; Path=/"},
                                 {"Set-Cookie", "b=\"2\"; HttpOnly"},
                                 {"Set-Cookie", "a=3"},
                                 {"Set-Cookie", "bad name=1"},
                                 {"Set-Cookie", "novalue"}}));
  // The last comparison holds because each read of r.headers builds a new table; a script's
  // changes to one copy do not show in the next.
  EXPECT_EQ(eval("local r = http.get(base .. '/r?k=v')\n"
                 "local h, c = r.headers, r.cookies\n"
                 "local n = 0 for _ in pairs(c) do n = n + 1 end\n"
                 "return r.status_code, r.body, r.body_size, h['X-Twice'], h['Content-Length'],"
                 " c.a, c.b, n, r.url == base .. '/r?k=v', r.nothing, r[1],"
                 " r.headers ~= r.headers"),
            "201|hello|5|first|5|3|2|2|true|nil|nil|true");
  // An HTTP error status is still a response: the script gets the 404 and its body, and e stays
  // nil.
  server.handle("/404", makeReply(404, "missing"));
  EXPECT_EQ(eval("local r, e = http.get(base .. '/404') return r.status_code, r.body, e"),
            "404|missing|nil");
}

// The client keeps no cookie jar. The request between login and the final one must get 401
// although the same state has just received the cookie.
TEST_F(HttpTest, CookiesAreKeptOnlyByTheScript) {
  server.handle("/login", makeReply(200, "in", {{"Set-Cookie", "session=s1; Path=/"}}));
  // The whole Cookie header is compared, so sending back the Path attribute along with the pair
  // would also give 401.
  server.handle("/account", [](const RecordedRequest& r) {
    return makeReply(r.header("Cookie") == "session=s1" ? 200 : 401);
  });
  // login.cookies goes straight back in as the cookies option, so the table read from a response
  // must have the shape the option accepts.
  EXPECT_EQ(eval("local login = http.post(base .. '/login', {form = 'user=a'})\n"
                 "local without = http.get(base .. '/account')\n"
                 "local with = http.get(base .. '/account', {cookies = login.cookies})\n"
                 "return without.status_code, with.status_code"),
            "401|200");
}

// A request that cannot be completed does not raise in the script. It returns nil and a text made
// of the method with only its first letter in capitals, the URL and the cause.
TEST_F(HttpTest, FailuresComeBackAsNilAndText) {
  std::uint16_t closedPort;
  {
    // The inner block ends this server's life, which leaves a port number that was just free to
    // use and on which nothing should be listening.
    TestServer gone;
    closedPort = gone.port();
  }
  setGlobal("closed", "http://127.0.0.1:" + std::to_string(closedPort) + "/x");
  Reply drop;
  drop.fault = Fault::closeBefore;
  server.handle("/drop", drop);
  // Prefix and cause are checked apart because the text between them can hold a port that changes
  // from run to run. "onnect" leaves out its first letter to match either case, and an empty cause
  // matches any text. A table given as URL counts as an empty one, hence "Get : ".
  struct Case {
    const char* call;
    const char* prefix;
    const char* cause;
  } cases[] = {
      {"http.get('')", "Get : ", "unsupported protocol scheme \"\""},
      {"http.get('ftp://127.0.0.1/')", "Get ftp://127.0.0.1/: ", "unsupported protocol scheme"},
      {"http.get({})", "Get : ", "unsupported protocol scheme"},
      {"http.post(closed)", "Post http://127.0.0.1:", "onnect"},
      {"http.get(base .. '/drop')", "Get http://127.0.0.1:", "reply"},
      {"http.request('bad method', base)", "Bad method ", "invalid method"},
      {"http.get(base, {headers = {['X-A'] = 'a\\r\\nX-B: b'}})", "Get ", "invalid header"},
      {"http.get(base, {headers = {['bad name'] = 'a'}})", "Get ", "invalid header field name"},
      {"http.get('http:///nohost')", "Get ", ""},
  };
  for (const auto& c : cases) {
    std::string got = eval(std::string("local r, e = ") + c.call + " return r, e");
    // rfind with position 0 can only match at the very start, so this is a starts-with test that
    // does not search the rest of the string.
    EXPECT_EQ(got.rfind(std::string("nil|") + c.prefix, 0), 0u) << c.call << ": " << got;
    EXPECT_NE(got.find(c.cause), std::string::npos) << c.call << ": " << got;
  }
  // Nothing with a broken header reached the server.
  for (const auto& r : server.recorded()) EXPECT_EQ(r.header("X-B"), "");
}

// Covers the redirect limit, which statuses change the method, and what happens when a body would
// have to be sent again or Location is absent.
TEST_F(HttpTest, Redirects) {
  // /chain/N redirects to /chain/N-1 until /chain/0, which answers.
  server.handle("/chain", makeReply(200, "end"));
  // Step 1 points at /chain itself, the path that answers; step 9 points at /chain/8. Starting at
  // /chain/9 therefore meets nine redirects and starting at /chain/10 meets ten.
  for (int i = 1; i <= 10; ++i) {
    server.handle(
        "/chain/" + std::to_string(i),
        makeReply(302, "", {{"Location", i == 1 ? "/chain" : "/chain/" + std::to_string(i - 1)}}));
  }
  server.handle("/see-other", makeReply(303, "", {{"Location", "/target"}}));
  server.handle("/temporary", makeReply(307, "", {{"Location", "/target"}}));
  server.handle("/nowhere-301", makeReply(301, ""));
  server.handle("/nowhere-308", makeReply(308, "stay"));
  // Echoes method, body and Content-Length, so the result shows what survived the hop: "GET::"
  // means the body was dropped, "POST::0" an empty POST.
  server.handle("/target", [](const RecordedRequest& r) {
    return makeReply(200, r.method + ":" + r.body + ":" + r.header("Content-Length"));
  });
  // Nine redirects are followed and the tenth is an error. A 303 turns POST into GET but leaves
  // HEAD alone, as the empty body shows. A 307 keeps the method, but when a body or form was
  // given, even an empty one, the 307 itself is returned. Without Location, 308 is handed back as
  // a response while 301 is an error.
  struct Case {
    const char* call;
    const char* expected;
  } cases[] = {
      {"http.get(base .. '/chain/9')", "200|end|/chain"},
      {"http.get(base .. '/chain/10')", "nil|stopped after 10 redirects"},
      {"http.post(base .. '/see-other', {body = 'x'})", "200|GET::|/target"},
      {"http.head(base .. '/see-other')", "200||/target"},
      {"http.delete(base .. '/temporary')", "200|DELETE::|/target"},
      {"http.post(base .. '/temporary', {body = 'x'})", "307||/temporary"},
      {"http.post(base .. '/temporary', {form = ''})", "307||/temporary"},
      {"http.post(base .. '/temporary')", "200|POST::0|/target"},
      {"http.get(base .. '/nowhere-308')", "308|stay|/nowhere-308"},
      {"http.get(base .. '/nowhere-301')", "nil|301 response missing Location header"},
  };
  for (const auto& c : cases) {
    // The Lua tail strips what varies between runs. For errors it keeps the text after the last
    // colon and cuts the leading space; for responses it cuts base off the URL, leaving a path
    // such as /target.
    std::string got = eval(std::string("local r, e = ") + c.call +
                           "\nif not r then return nil, e:match('[^:]*$'):sub(2) end"
                           "\nreturn r.status_code, r.body, r.url:sub(#base + 1)");
    EXPECT_EQ(got, c.expected) << c.call;
  }
  // The error names the method and the last URL requested.
  EXPECT_EQ(eval("local _, e = http.get(base .. '/chain/10') return e"),
            "Get " + server.url("/chain/1") + ": stopped after 10 redirects");
}

// A redirect to another host name must lose the credential headers, and one within the host must
// keep them. Only the name differs here, not the port or the server, so the name alone decides.
TEST_F(HttpTest, CredentialsStayWithTheirHost) {
  TestServer other;
  other.fallback([](const RecordedRequest&) { return makeReply(200); });
  // The same server under two names: 127.0.0.1 and localhost.
  server.handle(
      "/away",
      makeReply(302, "",
                {{"Location", "http://localhost:" + std::to_string(server.port()) + "/landed"}}));
  // A relative Location stays on the host that sent it, which makes this the control case for
  // /away.
  server.handle("/stay", makeReply(302, "", {{"Location", "/landed"}}));
  server.handle("/landed", makeReply(200));
  const char* call =
      "return http.get(base .. '%s', {cookies = {s = 1}, headers = {Authorization = 'Basic x',"
      " ['X-Keep'] = 'k', Cookie2 = 'c', ['WWW-Authenticate'] = 'w'}}).status_code";
  for (const char* path : {"/away", "/stay"}) {
    char code[400];
    // Fills the %s in call with the path. The buffer has to hold the whole script, since snprintf
    // would cut a longer one short and leave broken Lua.
    std::snprintf(code, sizeof code, call, path);
    ASSERT_EQ(eval(code), "200") << path;
    RecordedRequest landed = last();
    // Makes sure the headers below are those of the second request and not of the one that was
    // redirected.
    ASSERT_EQ(landed.path, "/landed");
    bool kept = std::string(path) == "/stay";
    // An ordinary header must survive both redirects; without this check, a client that dropped
    // every header on /away would pass.
    EXPECT_EQ(landed.header("X-Keep"), "k") << path;
    EXPECT_EQ(landed.header("Authorization"), kept ? "Basic x" : "") << path;
    EXPECT_EQ(landed.header("Cookie"), kept ? "s=1" : "") << path;
    EXPECT_EQ(landed.header("Cookie2"), kept ? "c" : "") << path;
    EXPECT_EQ(landed.header("Www-Authenticate"), kept ? "w" : "") << path;
  }
}

// When the client asks for gzip on its own, the script sees only the decoded body.
TEST_F(HttpTest, GzipIsAskedForAndDecoded) {
  std::string text(5000, 'z');
  server.handle("/gz", makeReply(200, testkit::gzipped(text), {{"Content-Encoding", "gzip"}}));
  setGlobal("text", text);
  // body_size counts decoded bytes. Content-Encoding and Content-Length are removed because they
  // describe the compressed form, which the script does not get.
  EXPECT_EQ(eval("local r = http.get(base .. '/gz')\n"
                 "return r.body == text, r.body_size, r.headers['Content-Encoding'],"
                 " r.headers['Content-Length']"),
            "true|5000|nil|nil");
  // A script that asks for an encoding itself gets the bytes as sent.
  EXPECT_EQ(eval("local r = http.get(base .. '/gz', {headers = {['Accept-Encoding'] = 'gzip'}})\n"
                 "return r.body == text, r.headers['Content-Encoding']"),
            "false|gzip");
}

// Two separate limits apply, one to bytes received and one to bytes after decoding, and the paths
// are sized to cross one, both or neither.
TEST_F(HttpTest, BodiesAndHeadersHaveLimits) {
  std::string noise(200 << 10, '\0');
  std::uint32_t x = 1;
  // A fixed seed gives the same bytes on each run. The arithmetic wraps at 32 bits, and the top
  // byte is used because the low bits of such a generator repeat quickly. The result hardly
  // compresses, which /noisy needs.
  for (char& c : noise) c = static_cast<char>((x = x * 1664525 + 1013904223) >> 24);
  const auto gz = [](std::string body) {
    return makeReply(200, testkit::gzipped(body), {{"Content-Encoding", "gzip"}});
  };
  const auto zeros = [](std::size_t mebibytes) {
    return makeReply(200, testkit::gzippedZeros(mebibytes), {{"Content-Encoding", "gzip"}});
  };
  // 3 MiB uncompressed is over both limits set below.
  server.handle("/plain", makeReply(200, std::string(3 << 20, 'p')));
  server.handle("/bomb", zeros(4));    // a few KB on the wire
  // 200 KiB is well under the 2 MiB decoded limit, so only the 64 KiB wire limit can refuse it.
  server.handle("/noisy", gz(noise));  // as large on the wire as decoded
  // 1 MiB of zeros is under both limits, so the script must see all 1048576 bytes.
  server.handle("/fits", zeros(1));
  testkit::Headers many;
  // The values alone come to 20000 * 90 = 1.8 million bytes.
  for (int i = 0; i < 20000; ++i)
    many.emplace_back("X-H" + std::to_string(i), std::string(90, 'h'));
  server.handle("/headers", makeReply(200, "", many));

  ClientOptions small = clientOptionsFromEnvironment();
  small.maxWireBody = 64 << 10;
  small.maxBody = 2 << 20;
  // The new state replaces the one from SetUp, and its globals go with it. That is why base is set
  // again and the scripts below call require themselves.
  state = createScriptState(small);
  setGlobal("base", server.url(""));
  struct Case {
    const char* path;
    const char* got;
  } cases[] = {
      {"/plain", "nil|Get %s: body too large"},
      {"/bomb", "nil|Get %s: body too large"},
      {"/noisy", "nil|Get %s: body too large"},
      {"/headers", "nil|Get %s: Too large response headers"},  // libcurl's own limit
      {"/fits", "1048576|nil"},
      {"/a", "6|nil"},
  };
  for (const auto& c : cases) {
    char expected[256];
    // Rows without %s ignore the extra URL argument, so one call serves both kinds.
    std::snprintf(expected, sizeof expected, c.got, server.url(c.path).c_str());
    std::string got = eval(std::string("local r, e = require('http').get(base .. '") + c.path +
                           "') return r and r.body_size, e");
    // Only the start is compared, because libcurl may add details after its message. substr copes
    // with a result shorter than expected.
    EXPECT_EQ(got.substr(0, std::strlen(expected)), expected) << got;
  }
  // Inside a batch an oversized body fails only its own entry; the request beside it still
  // succeeds.
  EXPECT_EQ(eval("local rs, es = require('http').request_batch({{'GET', base .. '/plain'},"
                 " {'GET', base .. '/a'}}) return rs[1], rs[2].status_code, es[1] ~= nil"),
            "nil|200|true");
}

// Results and errors sit at the index of their request, so for each entry one of the two tables
// has a value and the other a nil.
TEST_F(HttpTest, Batches) {
  server.handle("/slow", [](const RecordedRequest&) {
    Reply r = makeReply(200, "late");
    r.delay = std::chrono::milliseconds(150);
    return r;
  });
  // The third entry is not a table. It gets its own error at index 3, and the two valid requests
  // are still sent.
  EXPECT_EQ(eval("local rs, es = http.request_batch({{'GET', base .. '/a'}, {'POST', base .. "
                 "'/b', {body = 'q'}}, 5})\n"
                 "return rs[1].body, rs[2].body, rs[3], es[1], es[2], es[3]"),
            "GET /a|POST /b|nil|nil|nil|Request must be a table");
  // select('#') counts trailing nils too, so "1" proves that a batch without failures returns a
  // single value and not a result followed by nil.
  EXPECT_EQ(eval("return select('#', http.request_batch({{'GET', base .. '/a'}, {'GET', base .. "
                 "'/slow'}}))"),
            "1");
  EXPECT_EQ(eval("local rs, es = http.request_batch({{'GET', ''}, {'GET', base .. '/x'}})\n"
                 "return rs[1], rs[2].status_code, es[1]:match('unsupported') ~= nil, es[2]"),
            "nil|200|true|nil");
  EXPECT_EQ(eval("local rs, es = http.request_batch({}) return #rs, es"), "0|nil");
  // A wrong argument to the call itself raises a script error, unlike a bad entry inside the list.
  EXPECT_NE(eval("http.request_batch(5)").find("table expected"), std::string::npos);
}

TEST_F(HttpTest, BatchRequestsRunAtTheSameTime) {
  // Handlers run at the same time, so both counters are atomic. They are captured by reference, so
  // no request to /wait may outlive the test body.
  std::atomic<int> inFlight{0}, peak{0};
  server.handle("/wait", [&](const RecordedRequest&) {
    int now = ++inFlight;
    int seen = peak.load();
    // Raises peak to now unless it is already as high. A failed exchange loads the current peak
    // into seen: with now = 7 and seen = 5, if another handler has just stored 8, seen becomes 8
    // and the loop ends without lowering it.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    // Keeps each request open long enough to overlap the others. The peak reaches 100 only if the
    // last request arrives before the first has finished sleeping.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    --inFlight;
    return makeReply(200, "ok");
  });
  EXPECT_EQ(eval("local list = {}\n"
                 "for i = 1, 100 do list[i] = {'GET', base .. '/wait'} end\n"
                 "local rs, es = http.request_batch(list)\n"
                 "local ok = 0 for i = 1, 100 do if rs[i].body == 'ok' then ok = ok + 1 end end\n"
                 "return ok, es"),
            "100|nil");
  // One at a time, the peak would be 1; all at once it is the whole batch.
  EXPECT_EQ(peak.load(), 100);
}

// Twenty requests in a row must share one connection. SetUp sends none, so the count starts from
// zero.
TEST_F(HttpTest, ConnectionsAreReused) {
  EXPECT_EQ(eval("for i = 1, 20 do assert(http.get(base .. '/k').status_code == 200) end"), "");
  EXPECT_EQ(server.connections(), 1u);
}

TEST_F(HttpTest, ProxyFromTheEnvironment) {
  TestServer proxy;
  // A client sends an HTTP proxy the absolute URL as the request target, so echoing the target
  // shows that the request really came this way.
  proxy.fallback([](const RecordedRequest& r) { return makeReply(200, "via proxy " + r.target); });
  // The variables must be in place before the state below is made from them. NO_PROXY is removed
  // so that an entry from the caller's environment cannot exempt the host.
  setenv("http_proxy", proxy.url("").c_str(), 1);
  unsetenv("NO_PROXY");
  auto proxied = createScriptState(clientOptionsFromEnvironment());
  // Clearing at once keeps the setting away from later tests, and shows that the state goes on
  // using the proxy it was created with.
  clearProxyEnvironment();
  lua_State* P = proxied->L();
  // Names under .invalid are reserved and do not resolve, so only the proxy can produce an answer.
  // luaL_dostring returns 0 on success.
  ASSERT_EQ(luaL_dostring(P,
                          "local r = require('http').get('http://kestrun.invalid/p?q=1')\n"
                          "return r.body"),
            0);
  EXPECT_STREQ(lua_tostring(P, -1), "via proxy http://kestrun.invalid/p?q=1");
  // Loopback addresses never go through a proxy.
  lua_pushstring(P, server.url("/direct").c_str());
  // lua_setglobal pops the string it stores. Results of earlier chunks stay on the stack, so -1
  // always means the newest one.
  lua_setglobal(P, "direct");
  ASSERT_EQ(luaL_dostring(P, "return require('http').get(direct).body"), 0);
  // The fixture's own server answers with a bare path; going through the proxy would have put "via
  // proxy" in front.
  EXPECT_STREQ(lua_tostring(P, -1), "GET /direct");
}

// Metamethods called by hand, on the wrong values or twice, end in a script error or a
// clean return, never in a crash (the ASan build checks for double frees and leaks).
TEST_F(HttpTest, MetamethodsCalledByHandCannotCrash) {
  // The rows call __gc twice or on foreign values, use objects after release, and swap metatables
  // between channels and responses. The swapping rows put the right metatable back before raising
  // e, so that each object is later collected by its own finalizer.
  const char* cases[] = {
      "local r = http.get(base) local gc = getmetatable(r).__gc gc(r) gc(r) return r.body",
      "local r = http.get(base) http.response.__gc(r) return r.status_code",
      "http.response.__gc(1) http.response.__gc() http.response.__gc({}) return 'clean'",
      "return http.response.__index(1, 'body')",
      "return http.response.__index(io.stdout, 'body')",
      "local c = channel.make() local m = debug.getmetatable(c) debug.setmetatable(c, "
      "http.response) local ok, e = pcall(function() return c.body end) "
      "debug.setmetatable(c, m) error(e)",
      "local r = http.get(base) local m = debug.getmetatable(r) "
      "debug.setmetatable(r, debug.getmetatable(channel.make())) "
      "local ok, e = pcall(function() return r:send(1) end) debug.setmetatable(r, m) error(e)",
      "local c = channel.make(1) c:send({}) local m = debug.getmetatable(c) "
      "m.__gc(c) m.__gc(c) c:send(1)",
      "local c = channel.make(1) debug.getmetatable(c).__gc(c) return c:receive()",
      "local c = channel.make(1) debug.getmetatable(c).__gc(c) "
      "return channel.select({'|<-', c}, {'default'})",
      "local m = debug.getmetatable(channel.make()) m.__gc(1) m.__gc(io.stdout) "
      "return 'clean'",
      "return debug.getmetatable(channel.make()).__tostring(1)",
      "return debug.getmetatable(channel.make()).__index.close(1)",
  };
  for (const char* code : cases) {
    std::string got = eval(code);
    // Reading a response or using a channel after its __gc must therefore raise; any ordinary
    // value returned from those rows fails the test.
    EXPECT_TRUE(got == "clean" || got.rfind("error: ", 0) == 0) << code << ": " << got;
  }
  // The channel's metatable is hidden from getmetatable; the response's is the module's field.
  EXPECT_EQ(eval("return getmetatable(channel.make())"), "channel");
  // A full collection runs the finalizers of the objects that the rows released by hand, so a
  // second release would show up here.
  EXPECT_EQ(eval("collectgarbage() return 1"), "1");
}

// Three clients are tried: one that trusts the test server's certificate, one with a short
// handshake timeout, and one that does not know the test authority.
TEST_F(HttpTest, Https) {
  TestServer tls(true);
  tls.handle("/secure", makeReply(200, "secret"));
  setGlobal("secure", tls.url("/secure"));
  EXPECT_EQ(eval("local r, e = http.get(secure) return r and r.body, e"), "secret|nil");

  // A server that takes the connection but never answers the handshake.
  TestServer silent;
  Reply hang;
  hang.fault = Fault::hang;
  silent.fallback([hang](const RecordedRequest&) { return hang; });
  ClientOptions quick = clientOptionsFromEnvironment();
  // A short limit keeps the test quick and makes the handshake timeout the one that fires.
  quick.tlsHandshakeTimeout = std::chrono::milliseconds(300);
  auto impatient = createScriptState(quick);
  lua_State* Q = impatient->L();
  // Built by hand because this server is a plain one, whose own url() starts with http; the https
  // scheme is what makes the client begin a handshake.
  std::string silentUrl = "https://127.0.0.1:" + std::to_string(silent.port()) + "/";
  lua_pushstring(Q, silentUrl.c_str());
  lua_setglobal(Q, "silent");
  // tostring turns a nil response into the text "nil", so the first result can be read as a string
  // in any case.
  ASSERT_EQ(luaL_dostring(Q, "local r, e = require('http').get(silent) return tostring(r), e"), 0);
  EXPECT_EQ(std::string(lua_tostring(Q, -1)), "Get " + silentUrl + ": TLS handshake timeout");

  // Without the test authority the certificate is refused.
  auto untrusting = createScriptState({});
  lua_State* U = untrusting->L();
  lua_pushstring(U, tls.url("/secure").c_str());
  lua_setglobal(U, "secure");
  ASSERT_EQ(luaL_dostring(U, "local r, e = require('http').get(secure) return tostring(r), e"), 0);
  // The chunk returns two values, so -2 is the response and -1 the error text.
  EXPECT_STREQ(lua_tostring(U, -2), "nil");
  std::string error = lua_tostring(U, -1);
  EXPECT_EQ(error.rfind("Get " + tls.url("/secure") + ": ", 0), 0u) << error;
  // The wording of the cause comes from the TLS library, so only the word "certificate" is
  // required after the fixed prefix.
  EXPECT_NE(error.find("certificate"), std::string::npos) << error;
}

}  // namespace
}  // namespace kestrun::script
