// A browser recording pointed at the local server: host map, entry choice, the plan and
// recorded think times, run as the built binary under a shim that fails every name look-up
// and every connection beyond the loopback, and records each attempt.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "e2e/demo_shop.h"
#include "e2e/run_binary.h"
#include "scenario/scenario.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "text/origin.h"

namespace {
using kestrun::e2e::lines;
using kestrun::e2e::Outcome;
using kestrun::e2e::Scratch;
using kestrun::testkit::makeReply;
using kestrun::testkit::TestServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The shop recording with an `ex` section in front of its log.
std::string shopScenario(const std::string& ex) {
  std::string text = kestrun::testkit::readAll(kestrun::testkit::fixturePath("retarget/shop.har"));
  return "{\"ex\":" + ex + "," + text.substr(text.find('{') + 1);
}

class RecordingRun : public ::testing::Test {
 protected:
  void SetUp() override {
    server.handle("/", makeReply(200, "<html><head><title>Shop</title></head></html>",
                                 {{"Content-Type", "text/html"}}));
    server.handle("/v1/cart", makeReply(200, R"({"items":[]})"));
    server.handle("/v1/orders", makeReply(201, R"({"id":1})"));
    server.handle("/thanks", makeReply(200, "<p>thanks</p>"));
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
  std::string hostOption() const {
    return "https://shop.example.com=" + origin() + ",https://api.shop.example.com=" + origin();
  }

  // Runs the binary under the shim; what it tried beyond the loopback lands in netLog.
  Outcome run(std::vector<std::string> args, const std::filesystem::path& cwd = {}) {
    const std::string log = dir.path("net.log").string();
    setenv("LD_PRELOAD", KESTRUN_LOOPBACK_ONLY, 1);
    setenv("KESTRUN_TEST_NET_LOG", log.c_str(), 1);
    // The shim comes before the sanitizer's runtime in a sanitized build; that is fine here.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asanBefore = asan ? asan : "";
    setenv("ASAN_OPTIONS", (asanBefore + ":verify_asan_link_order=0").c_str(), 1);
    Outcome o = dir.run(std::move(args), 0ms, cwd);
    unsetenv("LD_PRELOAD");
    unsetenv("KESTRUN_TEST_NET_LOG");
    if (asan)
      setenv("ASAN_OPTIONS", asanBefore.c_str(), 1);
    else
      unsetenv("ASAN_OPTIONS");
    netLog = kestrun::e2e::slurp(log);
    return o;
  }

  TestServer server;
  Scratch dir;
  std::string netLog;
};

// Checks the check: a name is looked up through the shim, which fails it (the name is
// localhost, so nothing could leave the machine even without the shim).
TEST_F(RecordingRun, TheShimSeesEveryLookUp) {
  const std::string url = "http://localhost:" + std::to_string(server.port()) + "/";
  auto file =
      dir.write("s.har", R"({"ex":{},"log":{"entries":[{"request":{"method":"GET","url":")" + url +
                             "\"}}]}}");
  Outcome o = run({"-sc", file.string(), "-dbg"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(netLog, "lookup localhost\n");
  EXPECT_THAT(o.out, HasSubstr(" net ERROR ,step BAD !"));
  EXPECT_EQ(server.connections(), 0u);
}

TEST_F(RecordingRun, OnlyThePageAndApiRequestsReachTheServerWithTheirHosts) {
  auto file = dir.write("shop.har", shopScenario(R"({"title":"shop","exclude":["@static"]})"));
  Outcome o = run({"-host", hostOption(), "-only-mapped", "-sc", file.string(), "-dbg"});
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(netLog, "");
  auto l = lines(o.out);
  ASSERT_EQ(l.size(), 5u) << o.out;
  EXPECT_THAT(l[1], StartsWith("200 : GET "));
  EXPECT_THAT(l[1], HasSubstr("<<< home >>> " + origin() + "/  xpath ok: //title , step ok"));
  EXPECT_THAT(l[3], HasSubstr(" " + origin() + "/v1/orders "));

  auto seen = server.recorded();
  std::vector<std::string> requests;
  for (const auto& r : seen) requests.push_back(r.method + " " + r.target);
  EXPECT_EQ(requests,
            (std::vector<std::string>{"GET /", "GET /v1/cart", "POST /v1/orders", "GET /thanks"}));
  for (const auto& r : seen)
    EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(seen.at(1).header("Origin"), origin());
  EXPECT_EQ(seen.at(1).header("Referer"), origin() + "/");
  EXPECT_EQ(seen.at(2).body, R"({"item":"tea","seats":2})");

  // The same with several users behind no dashboard: still nothing beyond the server.
  Outcome load = run({"-host", hostOption(), "-only-mapped", "-sc", file.string(), "-vu", "3"});
  EXPECT_EQ(load.status, 0) << load.err;
  EXPECT_EQ(netLog, "");
  EXPECT_EQ(server.requests(), 4u + 3 * 4u);
}

TEST_F(RecordingRun, ThePlanSendsNothingAndNamesTheRuleThatSkipsEachEntry) {
  auto file = dir.write("shop.har", shopScenario(R"({"exclude":["@static"],
      "hosts":{"https://shop.example.com":"http://127.0.0.1:1"}})"));
  Outcome o = run({"-sc", file.string(), "-plan", "-only-mapped", "-host", hostOption()});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(netLog, "");
  EXPECT_EQ(server.connections(), 0u);
  auto l = lines(o.out);
  ASSERT_GE(l.size(), 11u) << o.out;
  const std::string to = origin();
  const std::vector<std::string> expected = {
      "   1  run  GET  " + to + "/  think 0 s  marker home  xpath //title",
      "   2  skipped (exclude @static)  GET  " + to + "/assets/app.css",
      "   3  skipped (exclude @static)  GET  " + to + "/assets/app.js?v=7",
      "   4  skipped (exclude @static)  GET  https://cdn.shop.example.com/img/hero.jpg",
      "   5  skipped (exclude @static)  GET  https://fonts.example-cdn.net/s/roboto.woff2",
      "   6  run  GET  " + to + "/v1/cart  think 0 s",
      "   7  skipped (-only-mapped: origin not mapped)  POST  "
      "https://www.analytics.example.org/collect",
      "   8  run  POST  " + to + "/v1/orders  think 0 s",
      "   9  run  GET  " + to + "/thanks  think 0 s",
      "  10  skipped (exclude @static)  GET  " + to + "/favicon.ico",
  };
  EXPECT_EQ(l[0], "Plan: 10 entries, 4 run, 6 skipped; think times from the entries' sleep");
  EXPECT_EQ(std::vector<std::string>(l.begin() + 1, l.begin() + 11), expected);
  EXPECT_THAT(o.out, HasSubstr("  https://api.shop.example.com -> " + to + ": 2 run, 0 skipped\n"));
}

// The way through for a plain recording: -plan writes the template, as a first run does,
// and says that the template's intro script would end a run.
TEST_F(RecordingRun, ThePlanOfAPlainRecordingPointsAtTheMissingIntroScript) {
  auto file = dir.write(
      "plain.har", kestrun::testkit::readAll(kestrun::testkit::fixturePath("retarget/shop.har")));
  Outcome o = run({"-sc", file.string(), "-plan"}, dir.path(""));
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_THAT(o.out, StartsWith("Plan: 10 entries, 10 run, 0 skipped"));
  EXPECT_THAT(o.out, HasSubstr("Scripts:\n  intro Lua/some.lua runs before the load: no such file, "
                               "so a run ends there with [No Lua file found: Lua/some.lua]\n"));
  EXPECT_THAT(kestrun::e2e::slurp(file), HasSubstr("\"My scenario title\""));
  EXPECT_EQ(netLog, "");
}

TEST_F(RecordingRun, BadMapsAreRefusedAtStartUp) {
  auto file = dir.write("shop.har", shopScenario(R"({"hosts":{"shop.example.com":"http://x"}})"));
  Outcome o = run({"-sc", file.string(), "-dbg"});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "kestrun: ex.hosts: \"shop.example.com\" is not an origin: not "
            "scheme://host[:port]\n");

  o = run({"-sc", file.string(), "-host", "https://a.example=ftp://b"});
  EXPECT_EQ(o.status, 2);
  EXPECT_THAT(o.err, StartsWith("invalid value \"https://a.example=ftp://b\" for flag -host: "));
  EXPECT_THAT(o.err, HasSubstr("Usage of "));
  EXPECT_EQ(server.connections(), 0u);
}

// Three entries 1.0 s and 2.0 s apart (end to start) in the recording, as seen by the server.
TEST_F(RecordingRun, RecordedThinkTimesAndTheirCap) {
  std::mutex m;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  server.handle("/step", [&](const kestrun::testkit::RecordedRequest&) {
    std::lock_guard lock(m);
    arrivals.push_back(std::chrono::steady_clock::now());
    return makeReply(200, "ok");
  });
  auto scenario = [&](const std::string& ex) {
    const std::string url = "\"" + origin() + "/step\"";
    auto e = [&](const char* start, int ms) {
      return std::string(R"({"startedDateTime":")") + start + R"(","time":)" + std::to_string(ms) +
             R"(,"request":{"method":"GET","url":)" + url + "}}";
    };
    return "{\"ex\":" + ex + ",\"log\":{\"entries\":[" + e("2026-03-02T10:00:00.000Z", 500) + "," +
           e("2026-03-02T10:00:01.500Z", 500) + "," + e("2026-03-02T10:00:04.000Z", 100) + "]}}";
  };
  auto gaps = [&] {
    std::lock_guard lock(m);
    std::vector<double> s;
    for (std::size_t i = 1; i < arrivals.size(); ++i)
      s.push_back(std::chrono::duration<double>(arrivals[i] - arrivals[i - 1]).count());
    arrivals.clear();
    return s;
  };

  auto file = dir.write("t.har", scenario(R"({"thinktime":"recorded"})"));
  Outcome o = run({"-sc", file.string(), "-dbg"});
  EXPECT_EQ(o.status, 0) << o.out;
  auto g = gaps();
  ASSERT_EQ(g.size(), 2u);
  EXPECT_GE(g[0], 1.0);
  EXPECT_LT(g[0], 1.9);
  EXPECT_GE(g[1], 2.0);
  EXPECT_LT(g[1], 2.9);

  file = dir.write("c.har", scenario(R"({"thinktime":"recorded","thinktimecap":0.25})"));
  o = run({"-sc", file.string(), "-dbg"});
  g = gaps();
  ASSERT_EQ(g.size(), 2u);
  for (double gap : g) {
    EXPECT_GE(gap, 0.25);
    EXPECT_LT(gap, 0.9);
  }

  // Off from the command line: the sleeps (none here) again.
  o = run({"-sc", file.string(), "-dbg", "-thinktime", "sleep"});
  g = gaps();
  ASSERT_EQ(g.size(), 2u);
  EXPECT_LT(g[0] + g[1], 0.5);
}

// The real recordings, kept outside the repository (KESTRUN_HAR_CORPUS names their folder):
// each one's plan with its first entry's origin mapped to the loopback and -only-mapped, run
// as the binary under the shim. Nothing is sent: the plan's mode makes no client.
TEST_F(RecordingRun, ThePlanOfEveryRealRecordingWithOneMappedOrigin) {
  const char* folder = std::getenv("KESTRUN_HAR_CORPUS");
  if (!folder || !*folder) GTEST_SKIP() << "KESTRUN_HAR_CORPUS is not set";
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().extension() == ".har") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  const std::string to = "http://127.0.0.1:9";
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    std::string text = kestrun::testkit::readAll(path.string());
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);  // refused as it is, see the loader
    kestrun::scenario::HARex har;
    ASSERT_TRUE(kestrun::scenario::decode(text, har));
    ASSERT_FALSE(har.Log.Entries.empty());
    auto first = kestrun::text::urlOrigin(har.Log.Entries[0].Request.Url);
    ASSERT_TRUE(first.has_value());
    const std::string from = first->origin.text();

    auto copy = dir.write(path.filename().string(), text);
    Outcome o = run({"-sc", copy.string(), "-plan", "-only-mapped", "-host", from + "=" + to},
                    dir.path(""));
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_EQ(netLog, "");
    auto l = lines(o.out);
    const std::size_t n = har.Log.Entries.size();
    ASSERT_GT(l.size(), n + 1) << o.out;
    std::size_t runs = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string& line = l[i + 1];
      char index[32];
      std::snprintf(index, sizeof index, "%4zu  ", i + 1);
      ASSERT_THAT(line, StartsWith(index));
      auto origin = kestrun::text::urlOrigin(har.Log.Entries[i].Request.Url);
      const bool mapped = origin && origin->origin.text() == from;
      if (mapped) {
        ++runs;
        EXPECT_THAT(line, HasSubstr(std::string(index) + "run  "));
        EXPECT_THAT(line, HasSubstr("  " + to));
      } else {
        EXPECT_THAT(line, HasSubstr("skipped (-only-mapped: origin not mapped)"));
      }
    }
    EXPECT_GE(runs, 1u);
    EXPECT_EQ(l[0].rfind("Plan: " + std::to_string(n) + " entries, " + std::to_string(runs) +
                             " run, " + std::to_string(n - runs) + " skipped",
                         0),
              0u)
        << l[0];
    EXPECT_THAT(o.out, HasSubstr("\n  " + from + " -> " + to + ": " + std::to_string(runs) +
                                 " run, 0 skipped\n"));
  }
}

// -correlate verify on the demo shop's sign-in, recorded at a public name with a beacon to a
// host the map leaves out: the first round fails the sign-in, the rules it finds make the
// last round pass, and nothing but the mapped shop is sent to. Without response bodies the
// token is found in the replayed form, by the name the recording sends it under.
TEST_F(RecordingRun, VerifyReplaysTheSignInUntilItPassesAndSendsOnlyToTheMap) {
  unsetenv("HTTP_PROXY");
  unsetenv("http_proxy");
  kestrun::e2e::DemoShop shop;
  ASSERT_FALSE(shop.port().empty());
  std::string har = kestrun::e2e::slurp(std::string(KESTRUN_SOURCE_DIR) + "/examples/signin.har");
  har = std::regex_replace(har, std::regex("http://127\\.0\\.0\\.1:18080"),
                           "https://shop.example.com");
  const auto entries = har.find("\"entries\": [") + 12;
  har.insert(
      entries,
      R"({"request": {"method": "GET", "url": "https://metrics.example.net/c?v=8f3a9c21d7e4", "headers": []}, "response": {"status": 204, "headers": [], "content": {"size": 0, "mimeType": ""}}},)");
  const std::string map = "https://shop.example.com=http://127.0.0.1:" + shop.port();

  const auto withBodies = dir.write("signin.har", har);
  Outcome refused = run({"-sc", withBodies.string(), "-correlate", "verify"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_THAT(refused.err, HasSubstr("-correlate verify sends the scenario: map it"));
  EXPECT_EQ(netLog, "");

  Outcome o = run({"-sc", withBodies.string(), "-correlate", "verify", "-host", map});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(netLog, "");
  EXPECT_THAT(o.out, HasSubstr("Round 1: 2 of 4 steps pass\n"
                               "  failing: 4 POST /signin (403), 5 GET /my-account (401)\n"));
  EXPECT_THAT(o.out, HasSubstr("body xpath //input[@name='csrf_token']/@value"));
  EXPECT_THAT(o.out, HasSubstr("Round 2: 4 of 4 steps pass\n"));
  EXPECT_EQ(kestrun::e2e::slurp(withBodies), har);  // verify alone writes nothing

  const std::string bare = std::regex_replace(
      har, std::regex(R"re(("mimeType": "[^"]*",\s*)"text": "(?:[^"\\]|\\.)*")re"),
      "$1\"text\": \"\"");
  const auto noBodies = dir.write("bare.har", bare);
  Outcome shown = run({"-sc", noBodies.string(), "-correlate", "show"});
  EXPECT_THAT(shown.out, StartsWith("No response bodies in "));
  Outcome written = run({"-sc", noBodies.string(), "-correlate", "verify,write", "-host", map});
  ASSERT_EQ(written.status, 0) << written.err;
  EXPECT_EQ(netLog, "");
  EXPECT_THAT(written.out, HasSubstr("Round 1: 2 of 4 steps pass\n"));
  EXPECT_THAT(written.out, HasSubstr("Round 2: 4 of 4 steps pass\n"));
  EXPECT_EQ(kestrun::e2e::slurp(noBodies.string() + ".bak"), bare);
  Outcome load = run({"-sc", noBodies.string(), "-vu", "20", "-host", map, "-only-mapped"});
  ASSERT_EQ(load.status, 0) << load.err;
  EXPECT_EQ(netLog, "");
  EXPECT_THAT(load.out, HasSubstr("Step failed:                             0 steps"));
  EXPECT_EQ(shop.get("/signin/stats"), R"({"signIns":22,"accountSessions":22})");
}

}  // namespace
