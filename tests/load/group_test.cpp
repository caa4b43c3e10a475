// Steps a page sent at once, sent together by the engine: connections per origin, the
// marker over the group, breakonerror after it.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "load/load.h"
#include "support/h2_servers.h"
#include "support/test_server.h"

namespace {
using namespace kestrun;
using kestrun::testkit::makeReply;
using kestrun::testkit::TestServer;

// Every entry gets the same start and a duration of 500 ms, so their recorded times overlap and
// the plan groups them. A test that wants a step outside the group moves its start five seconds
// on, well past that end.
scenario::Entry overlapping(const std::string& url, std::int64_t status = 200) {
  scenario::Entry e;
  e.Request.Method = "GET";
  e.Request.Url = url;
  e.Response.Status = status;
  e.StartedDateTime = "2024-01-01T00:00:00.000Z";
  e.Time = 500;
  return e;
}

struct Ran {
  load::RegistryData data;
  std::optional<results::Recorder> recorded;
};

Ran runOnce(const scenario::HARex& cfg, scenario::HttpMode http = scenario::HttpMode::http1,
            std::int64_t users = 1) {
  auto plan = load::makePlan(cfg, {}, nullptr, {}, {.http = http, .recordedConcurrency = true});
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns a
  // Ran.
  EXPECT_TRUE(plan);
  load::ResultRegistry registry;
  Ran ran;
  {
    load::Engine engine(*plan,
                        {.vusers = users,
                         .readTimeout = std::chrono::seconds(5),
                         .writeTimeout = std::chrono::seconds(5),
                         .threads = 2},
                        {.registry = registry,
                         .offerSample = [](double) { return true; },
                         .onFatal = [](Failure f) { ADD_FAILURE() << f.text; }});
    EXPECT_TRUE(engine.start(load::Engine::Clock::now(), [] {}).ok());
    engine.join();
    // Taken after join(), when the load is over, and inside the block, while the engine still
    // exists.
    ran.recorded.emplace(engine.recorded());
  }
  // Copied out, since the registry is local to this function.
  ran.data = *registry.read();
  return ran;
}

TEST(Groups, GoOutTogetherOnAtMostSixConnectionsPerOriginAndTheMarkerTimesThemAll) {
  TestServer server;
  auto slow = makeReply(200, "ok");
  slow.delay = std::chrono::milliseconds(150);
  server.handle("/slow", slow);
  server.handle("/after", makeReply(200, "ok"));
  scenario::HARex cfg;
  for (int i = 0; i < 10; ++i) cfg.Log.Entries.push_back(overlapping(server.url("/slow")));
  // Only the first entry bears the marker. Timing that step alone would give about 150 ms, so the
  // 300 ms minimum below shows that the marker spans the group.
  cfg.Log.Entries[0].Marker = "page";
  auto after = overlapping(server.url("/after"));
  after.StartedDateTime = "2024-01-01T00:00:05.000Z";
  cfg.Log.Entries.push_back(after);

  const Ran ran = runOnce(cfg);
  EXPECT_EQ(ran.data.totals.Requests, 11);
  EXPECT_EQ(ran.data.totals.StepOk, 11);
  // Ten at once, six connections: the other four waited for one of them, so the group took
  // two rounds and its marker at least two of the server's delays.
  EXPECT_EQ(server.connections(), 6u);
  const auto& markers = ran.recorded->markers();
  ASSERT_EQ(markers.size(), 1u);
  EXPECT_GE(markers[0].min(), 300'000);  // µs
}

// The 404 sits in the middle of the group and differs from the recorded 200, so it is the one bad
// step. The step behind it still counts, while the fourth entry, starting later, is never sent.
TEST(Groups, BreakOnErrorEndsThePassAfterTheWholeGroup) {
  TestServer server;
  server.handle("/ok", makeReply(200, "ok"));
  server.handle("/missing", makeReply(404));
  scenario::HARex cfg;
  cfg.Ex.Breakonerror = true;
  cfg.Log.Entries = {overlapping(server.url("/ok")), overlapping(server.url("/missing")),
                     overlapping(server.url("/ok"))};
  auto next = overlapping(server.url("/ok"));
  next.StartedDateTime = "2024-01-01T00:00:05.000Z";
  cfg.Log.Entries.push_back(next);
  const Ran ran = runOnce(cfg);
  EXPECT_EQ(ran.data.totals.Requests, 3);  // the group's three, not the step after it
  EXPECT_EQ(ran.data.totals.StepBad, 1);
}

TEST(Groups, OverHttp2EachUsersGroupIsStreamsOnItsOwnConnection) {
  const auto port = testkit::freePort();
  testkit::ServerProcess server(testkit::faultServerArgs(port), port);
  ASSERT_TRUE(server.ok()) << server.output();
  scenario::HARex cfg;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/ok";
  for (int i = 0; i < 8; ++i) cfg.Log.Entries.push_back(overlapping(url));
  const Ran ran = runOnce(cfg, scenario::HttpMode::cleartext, 3);
  // 3 users x 8 steps, one pass each.
  EXPECT_EQ(ran.data.totals.Requests, 24);
  EXPECT_EQ(ran.data.totals.StepOk, 24);
  std::uint64_t overHttp2 = 0;
  // Summed over the steps, because a total of 24 successes alone would not show which protocol
  // carried them.
  for (const auto& step : ran.recorded->steps()) overHttp2 += step.http2;
  EXPECT_EQ(overHttp2, 24u);
  // Stopped first so that the output searched below is complete.
  server.stop();
  // The server's readiness probe, then one connection for each user.
  EXPECT_NE(server.output().find("connections 4 "), std::string::npos) << server.output();
}

}  // namespace
