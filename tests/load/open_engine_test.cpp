// The open workload through the whole engine against the local test server: what the server
// receives, second by second.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include "load/load.h"
#include "support/pause_route.h"
#include "support/test_server.h"

namespace {
using namespace kestrun;
using kestrun::testkit::makeReply;
using kestrun::testkit::RecordedRequest;
using kestrun::testkit::Reply;
using kestrun::testkit::TestServer;
using Clock = load::Engine::Clock;

// A one-step open load against a server that notes when each request came.
struct OpenLoad {
  TestServer server;
  std::mutex mu;
  std::vector<Clock::time_point> arrivals;
  scenario::HARex cfg;
  load::Plan plan;
  load::ResultRegistry registry;
  Clock::time_point start;
  std::uint64_t dropped = 0;

  results::Recorder recorded{0, {}};

  explicit OpenLoad(std::chrono::milliseconds answerAfter) {
    server.handle("/p", [this, answerAfter](const RecordedRequest&) {
      {
        std::lock_guard lock(mu);
        arrivals.push_back(Clock::now());
      }
      Reply r = makeReply(200, "ok");
      r.delay = answerAfter;
      return r;
    });
    scenario::Entry e;
    e.Request.Method = "GET";
    e.Request.Url = server.url("/p");
    e.Response.Status = 200;
    cfg.Log.Entries = {e};
    plan = load::makePlan(cfg).value();
  }

  // Closed: `users` users, no rate.
  void run(double rate, std::int64_t maxVusers, std::int64_t seconds, std::int64_t users = 1) {
    load::LoadSettings settings{.vusers = users,
                                .period = std::chrono::seconds(seconds),
                                .readTimeout = std::chrono::seconds(5),
                                .writeTimeout = std::chrono::seconds(5),
                                .threads = 2,
                                .rate = rate,
                                .maxVusers = maxVusers};
    int stops = 0;
    load::Engine engine(plan, settings,
                        {.registry = registry,
                         .offerSample = [](double) { return true; },
                         .onFatal = [](Failure f) { ADD_FAILURE() << f.text; }});
    start = Clock::now();
    ASSERT_TRUE(engine.start(start, [&] { stops++; }).ok());
    engine.join();
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(engine.runningVusers(), 0);
    dropped = engine.dropped();
    recorded = engine.recorded();
  }

  // Requests that reached the server in each whole second of the test time.
  std::vector<std::size_t> perSecond(std::int64_t seconds) {
    std::vector<std::size_t> counts(static_cast<std::size_t>(seconds));
    std::lock_guard lock(mu);
    for (auto t : arrivals) {
      auto s = std::chrono::duration_cast<std::chrono::seconds>(t - start).count();
      // The last pass, due just before the end, may reach the server just after it.
      counts[static_cast<std::size_t>(std::clamp<std::int64_t>(s, 0, seconds - 1))]++;
    }
    return counts;
  }
};

TEST(OpenLoad, StartsTheRateSpreadEvenlyOverTheTestTime) {
  OpenLoad l(std::chrono::milliseconds(0));
  l.run(200, 2000, 5);
  EXPECT_EQ(l.dropped, 0u);
  EXPECT_EQ(l.server.requests(), 1000u);  // k / 200 s for k = 0 to 999, no more, no fewer
  EXPECT_EQ(l.registry.read()->totals.Success, 1000u);
  // Every response also has its time from when it was due, never below the time on the wire.
  EXPECT_EQ(l.recorded.corrected().count(), 1000u);
  EXPECT_EQ(l.recorded.whole().count(), 1000u);
  EXPECT_GE(l.recorded.corrected().min(), l.recorded.whole().min());
  for (std::size_t n : l.perSecond(5)) {
    EXPECT_LE(n, 220u);
    EXPECT_GE(n, 180u);
  }
}

TEST(OpenLoad, DropsPassesDueWhileTheMostAreRunningAndNeverBursts) {
  // 10 passes of 200 ms serve 50 a second: about half of 100 a second are dropped.
  OpenLoad l(std::chrono::milliseconds(200));
  l.run(100, 10, 3);
  const auto started = l.registry.read()->resId;
  EXPECT_EQ(started + l.dropped, 300u);
  EXPECT_EQ(l.server.requests(), started);
  EXPECT_GE(l.dropped, 100u);
  EXPECT_LE(l.server.connections(), 10u);
  for (std::size_t n : l.perSecond(3)) EXPECT_LE(n, 100u);
}

// The stall example at a small scale: a server that answers in 10 ms pauses for 1 s once in a
// 4 s run. Two closed users meet the pause once each, a handful of requests among hundreds;
// at the same rate, the open model's arrivals keep coming and a quarter of them meet it.
TEST(OpenLoad, AStallShowsInTheOpenModelsPercentilesOnly) {
  const testkit::Pause pause{.answer = std::chrono::milliseconds(10),
                             .at = std::chrono::milliseconds(1000),
                             .length = std::chrono::milliseconds(1000)};
  OpenLoad closed(std::chrono::milliseconds(0));
  testkit::addPauseRoute(closed.server, "/p", pause);
  closed.run(0, 0, 4, 2);
  const auto requests = closed.recorded.whole().count();
  ASSERT_GT(requests, 200u);
  EXPECT_EQ(closed.recorded.corrected().count(), 0u);  // the closed model has no schedule
  EXPECT_LT(closed.recorded.whole().valueAtPercentile(99), 300'000);

  OpenLoad open(std::chrono::milliseconds(0));
  testkit::addPauseRoute(open.server, "/p", pause);
  open.run(static_cast<double>(requests) / 4, 1000, 4);
  EXPECT_EQ(open.dropped, 0u);
  EXPECT_GT(open.recorded.corrected().valueAtPercentile(99), 700'000);
  EXPECT_GT(open.recorded.corrected().valueAtPercentile(90), 300'000);
}

}  // namespace
