// One step against the local test server: request building, counters, probe, markers.
#include "load/step.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <variant>

#include "load/plan.h"
#include "net/exchange_pool.h"
#include "support/test_server.h"

namespace {
namespace asio = boost::asio;
using namespace kestrun;
using kestrun::load::ScenarioResult;
using kestrun::testkit::makeReply;
using kestrun::testkit::TestServer;

// Builds a recorded entry with four fields filled in and the rest left at their defaults. Tests
// add a marker, an XPath, extraction rules or a sleep to the returned copy. The recorded status
// defaults to 200, so an entry that should accept another answer has to name it.
scenario::Entry entry(std::string method, std::string url, std::int64_t recordedStatus = 200,
                      std::string mime = "text/html") {
  scenario::Entry e;
  e.Request.Method = std::move(method);
  e.Request.Url = std::move(url);
  e.Response.Status = recordedStatus;
  e.Response.Content.MimeType = std::move(mime);
  return e;
}

struct StepRun {
  TestServer server;
  scenario::HARex cfg;
  std::vector<double> samples;
  std::vector<bool> passed;
  ScenarioResult result;
  bool offerRoom = true;
  std::vector<Failure> fatal;
  load::CheckPool* checks = nullptr;
  std::chrono::nanoseconds checkLimit{0};
  std::vector<std::chrono::nanoseconds> recordedWaits{};
  std::FILE* debugOut = nullptr;
  std::vector<std::string> recordedUrls{};  // before the host map, when it moved them

  // Replays the scenario's entries once, in order, as one pass.
  void run() {
    auto planned = load::makePlan(cfg, recordedWaits, nullptr, recordedUrls);
    ASSERT_TRUE(planned.ok());
    const load::Plan& plan = planned.value();
    asio::io_context ioc;
    net::Client client(ioc.get_executor(),
                       net::ClientSettings{.readTimeout = std::chrono::seconds(5),
                                           .writeTimeout = std::chrono::seconds(5),
                                           .maxConnsPerHost = 2});
    net::ExchangePool pool;
    load::StepEnv env{.client = client,
                      .exchanges = pool,
                      .offerSample =
                          [this](double ms) {
                            samples.push_back(ms);
                            return offerRoom;
                          },
                      .debugOut = debugOut,
                      .onFatal = [this](Failure f) { fatal.push_back(std::move(f)); },
                      .checks = checks,
                      .checkLimit = checkLimit};
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          load::PassState pass;
          result.Steps.reserve(plan.steps.size());
          for (const auto& step : plan.steps)
            passed.push_back(co_await load::doStep(env, step, cfg, result, &pass));
          client.stop();
        },
        [](std::exception_ptr e) { ASSERT_FALSE(e); });
    ioc.run();
  }
};

TEST(Step, StatusJudgement) {
  struct Case {
    int served;
    std::int64_t recorded;
    bool ok;
    std::uint64_t success, badFailed;
  };
  // The verdict and the counters are judged apart. A served 200 passes even where 500 was
  // recorded, and another status passes when it equals the recorded one. A 304 recorded as 304 is
  // therefore a good step, yet it adds to BadFailed and not to Success.
  const Case cases[] = {
      {200, 200, true, 1, 0}, {200, 500, true, 1, 0},  {304, 304, true, 0, 1},
      {302, 302, true, 0, 1}, {404, 200, false, 0, 1}, {201, 200, false, 0, 1},
  };
  for (const Case& c : cases) {
    StepRun r;
    r.server.handle("/s", makeReply(c.served));
    r.cfg.Log.Entries.push_back(entry("GET", r.server.url("/s"), c.recorded));
    r.run();
    SCOPED_TRACE(::testing::Message() << c.served << " recorded " << c.recorded);
    EXPECT_EQ(r.passed, std::vector<bool>{c.ok});
    EXPECT_EQ(r.result.Requests, 1u);
    EXPECT_EQ(r.result.Success, c.success);
    EXPECT_EQ(r.result.BadFailed, c.badFailed);
    EXPECT_EQ(r.result.StepOk, c.ok ? 1u : 0u);
    EXPECT_EQ(r.result.StepBad, c.ok ? 0u : 1u);
    // An unwelcome status is still an answer, so it does not count as a network failure.
    EXPECT_EQ(r.result.NetworkFailed, 0u);
  }
}

TEST(Step, RequestCarriesRecordedHeadersOverridesAndExpandedBody) {
  StepRun r;
  r.server.handle("/order", makeReply(201));
  r.cfg.Ex.Connection = "keep-alive";
  r.cfg.Ex.Useragent = "Agent/1";
  // With a single value in the dictionary, @town has just one possible expansion.
  r.cfg.Ex.Dicts["town"].Values = {"Paris"};
  auto e = entry("POST", r.server.url("/order"), 201, "application/json");
  // User-Agent and Connection are recorded with values that differ from those in Ex, so the
  // expectations below show which side wins. X-Trace has no counterpart there and must pass
  // through.
  e.Request.Headers = {{"X-Trace", "1", ""},
                       {"User-Agent", "Recorded", ""},
                       {"Connection", "close", ""},
                       {"Content-Type", "application/json", ""}};
  e.Request.PostData.Text = R"({"town":"@town"})";
  r.cfg.Log.Entries.push_back(e);
  r.run();
  ASSERT_EQ(r.server.recorded().size(), 1u);
  auto req = r.server.recorded()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.body, R"({"town":"Paris"})");
  // "@town" and "Paris" are both five characters long, so the length is 16 before and after the
  // expansion. The check on the body is what proves the expansion.
  EXPECT_EQ(req.header("Content-Length"), "16");
  EXPECT_EQ(req.header("User-Agent"), "Agent/1");
  EXPECT_EQ(req.header("Connection"), "keep-alive");
  EXPECT_EQ(req.header("X-Trace"), "1");
  EXPECT_EQ(r.passed, std::vector<bool>{true});
}

TEST(Step, TimeSumsFollowTheBodyAndTheRecordedContentType) {
  StepRun r;
  r.server.fallback([](const auto&) { return makeReply(200, "<p>x</p>"); });
  // These differ in parameters, letter case and completeness, to show that the recorded type is
  // matched as text and not parsed leniently: one of the seven answers counts as HTML.
  const char* mimes[] = {"text/html; charset=utf-8", "application/json", "TEXT/HTML", "", "text"};
  for (const char* m : mimes) r.cfg.Log.Entries.push_back(entry("GET", r.server.url("/a"), 200, m));
  auto post = entry("POST", r.server.url("/b"), 200, "");
  post.Request.PostData.Text = "a=1";
  r.cfg.Log.Entries.push_back(post);
  r.cfg.Log.Entries.push_back(entry("DELETE", r.server.url("/c"), 200, ""));
  r.run();
  const ScenarioResult& s = r.result;
  EXPECT_EQ(s.Requests, 7u);
  EXPECT_EQ(s.ResponseHtml, 1);
  EXPECT_EQ(s.ResponseBinary, 3);
  EXPECT_EQ(s.ResponseGet, 6);  // the DELETE without a body counts with the GETs
  EXPECT_EQ(s.ResponsePut, 1);
  // Each response time goes into exactly one of the two method sums, so together they make the
  // total.
  EXPECT_EQ(s.ResponseTime, s.ResponseTimeGet + s.ResponseTimePost);
  EXPECT_GT(s.ResponseTimePost, 0);
  // One HTML and three binary answers make four of seven. The rest are in neither sum, so the
  // total may be larger than the two together.
  EXPECT_GE(s.ResponseTime, s.ResponseTimeHtml + s.ResponseTimeBinary);
  EXPECT_EQ(r.samples.size(), 7u);
}

TEST(Step, FailedProbeCountsTheTimeButNoStatusAndNoMarker) {
  StepRun r;
  r.server.handle("/page", makeReply(200, "<html><body><p id=a>hi</p></body></html>"));
  auto ok = entry("GET", r.server.url("/page"));
  // Both entries fetch the same page with the same status and differ in their probe, so the XPath
  // alone decides between them. The page has this paragraph but no table.
  ok.Xpath = "//p[@id='a']";
  ok.Marker = "page";
  auto bad = entry("GET", r.server.url("/page"));
  bad.Xpath = "//table";
  bad.Marker = "missing";
  r.cfg.Log.Entries = {ok, bad};
  r.run();
  EXPECT_EQ(r.passed, (std::vector<bool>{true, false}));
  EXPECT_EQ(r.result.Requests, 2u);
  // Two answers came with status 200, but the one whose probe failed adds neither to Success nor
  // to BadFailed. It shows in StepBad and in the response counts and times.
  EXPECT_EQ(r.result.Success, 1u);
  EXPECT_EQ(r.result.BadFailed, 0u);
  EXPECT_EQ(r.result.StepBad, 1u);
  EXPECT_EQ(r.result.ResponseGet, 2);
  EXPECT_EQ(r.result.ResponseHtml, 2);
  EXPECT_THAT(r.result.Markers, ::testing::ElementsAre(::testing::Key("page")));
}

TEST(Step, ACheckPastItsLimitFailsAsAFailedProbe) {
  StepRun r;
  std::string deep;
  for (int i = 0; i < 50000; ++i) deep += "<div>";  // seconds of parsing
  r.server.handle("/deep", makeReply(200, deep));
  r.server.handle("/page", makeReply(200, "<p id=a>hi</p>"));
  auto slow = entry("GET", r.server.url("/deep"));
  slow.Xpath = "//p";
  slow.Marker = "slow";
  auto fast = entry("GET", r.server.url("/page"));
  fast.Xpath = "//p[@id='a']";
  fast.Marker = "fast";
  r.cfg.Log.Entries = {slow, fast};
  // StepRun keeps a bare pointer to the pool, so the pool has to live until run() has returned.
  load::CheckPool pool(2);
  r.checks = &pool;
  r.checkLimit = std::chrono::milliseconds(500);  // room for the other check on a busy machine
  r.run();
  EXPECT_EQ(r.passed, (std::vector<bool>{false, true}));
  EXPECT_EQ(r.result.Requests, 2u);
  EXPECT_EQ(r.result.Success, 1u);
  EXPECT_EQ(r.result.StepBad, 1u);
  // The answer had arrived before the check ran out of time, so this is not a network failure.
  EXPECT_EQ(r.result.NetworkFailed, 0u);
  EXPECT_EQ(r.result.ResponseGet, 2);  // the timed-out step's response time is in the sums
  EXPECT_THAT(r.result.Markers, ::testing::ElementsAre(::testing::Key("fast")));
}

TEST(Step, RefusedConnectionIsANetworkFailureWithOneSample) {
  StepRun r;
  // The URL is taken while the server is still up. Stopping it then leaves a port that refuses the
  // connection.
  std::string url = r.server.url("/gone");
  r.server.stop();
  auto e = entry("GET", url);
  e.Marker = "m";
  // The second entry fails earlier, on its scheme and before a connection is tried, but is counted
  // in the same way.
  r.cfg.Log.Entries = {e, entry("GET", "ftp://127.0.0.1/x")};
  r.run();
  EXPECT_EQ(r.passed, (std::vector<bool>{false, false}));
  EXPECT_EQ(r.result.Requests, 2u);
  EXPECT_EQ(r.result.NetworkFailed, 2u);
  EXPECT_EQ(r.result.StepBad, 2u);
  EXPECT_EQ(r.result.ResponseGet + r.result.ResponsePut, 0);
  // Without an answer there is no response time to add. The samples are still offered, one for
  // each request.
  EXPECT_EQ(r.result.ResponseTime, 0);
  EXPECT_TRUE(r.result.Markers.empty());
  EXPECT_EQ(r.samples.size(), 2u);
}

TEST(Step, TheLastStepWithAMarkerSetsItsTime) {
  StepRun r;
  r.server.handle("/fast", makeReply(200));
  auto slow = makeReply(200);
  slow.delay = std::chrono::milliseconds(300);
  r.server.handle("/slow", slow);
  // The slow step first: its time counted into the marker's would put it past the delay.
  auto a = entry("GET", r.server.url("/slow"));
  auto b = entry("GET", r.server.url("/fast"));
  a.Marker = b.Marker = "m";
  r.cfg.Log.Entries = {a, b};
  r.run();
  ASSERT_EQ(r.samples.size(), 2u);
  // Samples are in milliseconds, while the marker and the sums below are in nanoseconds:
  // 300'000'000 is the same 300 ms.
  EXPECT_GE(r.samples.at(0), 300.0);
  ASSERT_EQ(r.result.Markers.count("m"), 1u);
  // Both steps carry the marker "m". The value left is that of the fast step, which came last, and
  // not the sum of the two.
  EXPECT_LT(r.result.Markers.at("m"), 300'000'000);
  EXPECT_GE(r.result.ResponseTime, 300'000'000);
}

TEST(Step, FullSampleQueueIsFatal) {
  StepRun r;
  r.offerRoom = false;
  r.cfg.Log.Entries = {entry("GET", r.server.url("/x")), entry("GET", r.server.url("/y"))};
  r.run();
  // The pass goes on after the failure is reported, so each of the two refused samples leaves its
  // own entry.
  ASSERT_EQ(r.fatal.size(), 2u);
  EXPECT_EQ(r.fatal[0], Failure::wrong(" bufferUI results is full !!!"));
}

// A recorded think time is waited before the request, outside its response time; an entry's
// own sleep wins over it (a sleep of 1 waits nothing).
TEST(Step, RecordedThinkTimeUnlessTheEntrySleeps) {
  StepRun r;
  r.server.handle("/x", makeReply(200));
  auto sleeps = entry("GET", r.server.url("/x"));
  sleeps.Sleep = 1;
  r.cfg.Log.Entries = {entry("GET", r.server.url("/x")), entry("GET", r.server.url("/x")), sleeps};
  // One wait for each entry: none for the first, 300 ms for the second, and 5 s for the third,
  // which its own sleep of 1 replaces by no wait.
  r.recordedWaits = {std::chrono::milliseconds(0), std::chrono::milliseconds(300),
                     std::chrono::seconds(5)};
  const auto t0 = std::chrono::steady_clock::now();
  r.run();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.passed, (std::vector<bool>{true, true, true}));
  // The lower bound proves that the 300 ms were waited, the upper one that the 5 s were not.
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(5));
  // The wait before the second request must not leak into its sample.
  EXPECT_LT(r.samples.at(1), 300.0);
}

TEST(Step, ThinkTimeRange) {
  struct Case {
    std::int64_t sleep, low, high;
  };
  const Case cases[] = {{-1, 0, 0}, {0, 0, 0}, {1, 0, 0}, {2, 1, 2}, {3, 2, 4}, {10, 6, 15}};
  for (const Case& c : cases) {
    std::int64_t lo = INT64_MAX, hi = INT64_MIN;
    // The widest range, 6 to 15, has ten values. If they are drawn evenly, the chance that 400
    // draws miss a given end is 0.9 to the power of 400, too small to matter.
    for (int i = 0; i < 400; ++i) {
      std::int64_t s = load::thinkSeconds(c.sleep);
      lo = std::min(lo, s);
      hi = std::max(hi, s);
    }
    // Equality asks for more than staying inside the range: both ends must have been reached.
    EXPECT_EQ(lo, c.low) << "sleep " << c.sleep;
    EXPECT_EQ(hi, c.high) << "sleep " << c.sleep;
  }
}

TEST(Step, TimeTextIsTheShortestFloatForm) {
  EXPECT_EQ(load::formatFloat32(0), "0");
  EXPECT_EQ(load::formatFloat32(17), "17");
  EXPECT_EQ(load::formatFloat32(999999), "999999");
  // From one million on the text switches to an exponent, while 999999 is still written in full.
  EXPECT_EQ(load::formatFloat32(1000000), "1e+06");
  EXPECT_EQ(load::formatFloat32(1234567), "1.234567e+06");
  // 16777217 is 2 to the 24th plus 1, which a float cannot hold. It lies halfway between two
  // floats and rounds to 16777216.
  EXPECT_EQ(load::formatFloat32(16777217), "1.6777216e+07");  // rounded to float first
}

// A login as recorded: the form delivers a token and a session cookie, the POST sends them back
// and the account page needs the session.
TEST(Step, SessionCarriesCookiesAndExtractedValues) {
  load::CheckPool pool(2);
  for (load::CheckPool* checks : {static_cast<load::CheckPool*>(nullptr), &pool}) {
    SCOPED_TRACE(checks ? "XPath on the check threads" : "XPath on the I/O thread");
    StepRun r;
    r.checks = checks;
    // The second cookie is limited to /other, so it must not be sent to any of the later URLs.
    r.server.handle(
        "/login", makeReply(200, R"(<form><input type="hidden" name="csrf" value="tok-77"></form>)",
                            {{"Set-Cookie", "sid=fresh; Path=/; HttpOnly"},
                             {"Set-Cookie", "theme=dark; Path=/other"}}));
    r.server.handle("/api", makeReply(200, R"({"order":{"id":4711}})", {{"Location", "/o/99"}}));
    r.server.fallback([](const auto&) { return makeReply(200); });
    r.cfg.Ex.Cookies = "session";
    auto form = entry("GET", r.server.url("/login"));
    // The positions are variable name, source, pattern, XPath and JSON path. An empty one is
    // unused, and the cookie source needs none of the last three.
    form.Extract = {{"csrf", "body", "", "//input[@name='csrf']/@value", ""},
                    {"sidCopy", "cookie:sid", "", "", ""}};
    auto api = entry("GET", r.server.url("/api"));
    // The order id is a JSON number and becomes plain text when inserted. The header source is
    // written in lower case and still finds Location.
    api.Extract = {{"order", "body", "", "", "/order/id"},
                   {"loc", "header:location", "/o/(\\d+)", "", ""}};
    auto post = entry("POST", r.server.url("/do?o={{order}}"));
    post.Request.Headers = {{"Cookie", "sid=recorded; keep=1", ""},
                            {"X-Token", "{{csrf}}", ""},
                            {"Content-Type", "application/x-www-form-urlencoded", ""}};
    // No rule extracts "undefined", so its braces go out as they stand. A variable that has a rule
    // but got no value fails the step instead, as the next test shows.
    post.Request.PostData.Text = "csrf={{csrf}}&loc={{loc}}&c={{sidCopy}}&other={{undefined}}";
    // Without variables its head is made with the plan; the jar's cookies still go.
    auto again = entry("POST", r.server.url("/again"));
    again.Request.Headers = {{"Cookie", "sid=recorded; keep=1", ""}};
    again.Request.PostData.Text = "plain=1";
    r.cfg.Log.Entries = {form, api, post, again};
    r.run();
    EXPECT_EQ(r.passed, (std::vector<bool>{true, true, true, true}));
    const auto sent = r.server.recorded();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[1].header("Cookie"), "sid=fresh");
    EXPECT_EQ(sent[2].target, "/do?o=4711");
    EXPECT_EQ(sent[2].header("X-Token"), "tok-77");
    // The jar's sid replaces the recorded one; other recorded cookies still go.
    EXPECT_EQ(sent[2].header("Cookie"), "keep=1; sid=fresh");
    // The pattern's first group takes 99 out of "/o/99". The other values come from the form's
    // hidden field and from the cookie.
    EXPECT_EQ(sent[2].body, "csrf=tok-77&loc=99&c=fresh&other={{undefined}}");
    EXPECT_EQ(sent[3].header("Cookie"), "keep=1; sid=fresh");
    EXPECT_EQ(sent[3].body, "plain=1");
  }
}

// Two recorded sites mapped onto one test host: each keeps its own cookies. A Domain= cookie
// for the recorded domain is kept, and so is one for the test host's, for its own site only.
TEST(Step, CookiesFollowTheSiteAsRecorded) {
  StepRun r;
  r.server.handle("/a-in", makeReply(200, "",
                                     {{"Set-Cookie", "sa=1; Path=/"},
                                      {"Set-Cookie", "wide=1; Domain=a.example; Path=/"}}));
  r.server.handle("/b-in", makeReply(200, "",
                                     {{"Set-Cookie", "sb=1; Path=/"},
                                      {"Set-Cookie", "here=1; Domain=127.0.0.1"}}));
  r.server.fallback([](const auto&) { return makeReply(200); });
  r.cfg.Ex.Cookies = "session";
  for (const char* path : {"/a-in", "/b-in", "/a-page", "/b-page"}) {
    r.cfg.Log.Entries.push_back(entry("GET", r.server.url(path)));
    r.recordedUrls.push_back(std::string(path).starts_with("/a") ? "https://www.a.example/x"
                                                                 : "http://shop.b.example/x");
  }
  r.run();
  const auto sent = r.server.recorded();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1].header("Cookie"), "");
  EXPECT_EQ(sent[2].header("Cookie"), "sa=1; wide=1");
  EXPECT_EQ(sent[3].header("Cookie"), "sb=1; here=1");
}

TEST(Step, UnsetVariableFailsTheStepUnsent) {
  StepRun r;
  r.server.fallback([](const auto&) { return makeReply(200, "nothing here"); });
  auto first = entry("GET", r.server.url("/a"));
  // The pattern finds nothing in "nothing here", so the variable stays unset. The step that should
  // have set it still passes, and the failure falls on the step that uses it.
  first.Extract = {{"token", "body", "token=(\\w+)", "", ""}};
  auto second = entry("GET", r.server.url("/b?t={{token}}"));
  r.cfg.Log.Entries = {first, second};
  r.run();
  EXPECT_EQ(r.passed, (std::vector<bool>{true, false}));
  EXPECT_EQ(r.server.requests(), 1u);
  EXPECT_EQ(r.result.StepBad, 1u);
  // The message shows the URL with its placeholder unexpanded.
  EXPECT_EQ(load::unsetVariableLine(second, "token"),
            r.server.url("/b?t={{token}}") + " variable token not set ,step BAD !");
}

// A rule that ran and found nothing: the unsent step's cause and debug line say which rule
// and why.
TEST(Step, UnsetVariableNamesTheRuleAndWhy) {
  struct Case {
    scenario::ExtractRule rule;
    std::string body;
    std::size_t checkBudget;  // 0: no check pool
    results::Cause cause;
    std::string why;
  } cases[] = {
      {{"t", "body", "token=(\\w+)", "", ""},
       "nothing here",
       0,
       results::Cause::unsetNoMatch,
       "t: entry 1 extract rule 1 (body regex token=(\\w+)): no match"},
      {{"t", "body", "", "", "/a/b"},
       std::string(300, '[') + std::string(300, ']'),
       0,
       results::Cause::unsetTooDeep,
       "t: entry 1 extract rule 1 (body json /a/b): too deep"},
      {{"t", "body", "", "//input/@value", ""},
       "<input value='v'>",
       1,
       results::Cause::unsetOverBudget,
       "t: entry 1 extract rule 1 (body xpath //input/@value): over budget"},
  };
  for (const Case& c : cases) {
    StepRun r;
    r.server.fallback([&](const auto&) { return makeReply(200, c.body); });
    std::unique_ptr<load::CheckPool> pool;
    if (c.checkBudget > 0) {
      pool = std::make_unique<load::CheckPool>(1, c.checkBudget);
      r.checks = pool.get();
    }
    auto first = entry("GET", r.server.url("/a"));
    first.Extract = {c.rule};
    auto second = entry("GET", r.server.url("/b?t={{t}}"));
    r.cfg.Log.Entries = {first, second};
    char* text = nullptr;
    std::size_t size = 0;
    r.debugOut = open_memstream(&text, &size);
    r.run();
    std::fclose(r.debugOut);
    const std::string debug(text, size);
    std::free(text);
    EXPECT_EQ(r.passed, (std::vector<bool>{true, false})) << c.why;
    ASSERT_EQ(r.result.Steps.all().size(), 2u);
    EXPECT_EQ(r.result.Steps.all()[1].cause, c.cause) << c.why;
    EXPECT_NE(debug.find("variable t not set (" + c.why + ") ,step BAD !"), std::string::npos)
        << debug;
  }
}

}  // namespace
