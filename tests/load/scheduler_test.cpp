// Scheduler timing with fake steps and short real times.
#include "load/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <thread>
#include <vector>

namespace {
namespace asio = boost::asio;
using kestrun::load::ResultRegistry;
using kestrun::load::ScenarioResult;
using kestrun::load::Scheduler;
using kestrun::load::SchedulerSettings;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

long msSince(Clock::time_point from, Clock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(t - from).count();
}

// Runs a whole load of fake passes (`steps` steps of `stepTime` each) on two threads and
// records when passes began, when the dashboard was asked to stop and how many passes ran
// at each moment.
struct LoadRun {
  ResultRegistry registry;
  Clock::time_point start;
  std::mutex mu;
  std::vector<Clock::time_point> passStarts;
  std::vector<std::int64_t> runningSamples;
  std::atomic<int> stops{0};
  std::atomic<std::int64_t> runningAtStop{-1};
  std::uint64_t registeredAtStop = 0;
  Clock::time_point stopAt, loadReturnedAt;

  // Busy time at the start of every pass, before its first wait, as a real first step
  // spends creating and connecting its socket.
  std::chrono::microseconds workOnTheSpot{0};

  void go(SchedulerSettings s, std::size_t steps, milliseconds stepTime,
          milliseconds sampleEvery = milliseconds(0)) {
    asio::io_context ioc(2);
    Scheduler* self = nullptr;
    auto step = [&](std::size_t i, ScenarioResult& r,
                    kestrun::load::PassState&) -> asio::awaitable<bool> {
      if (i == 0) {
        {
          std::lock_guard lock(mu);
          passStarts.push_back(Clock::now());
        }
        for (auto until = Clock::now() + workOnTheSpot; Clock::now() < until;) {
        }
      }
      r.Requests++;
      asio::steady_timer t(co_await asio::this_coro::executor, stepTime);
      co_await t.async_wait(asio::use_awaitable);
      co_return true;
    };
    Scheduler sched(ioc.get_executor(), s, steps, false, step, registry, [&] {
      stops++;
      stopAt = Clock::now();
      runningAtStop = self->runningVusers();
      registeredAtStop = registry.read()->resId;
    });
    self = &sched;
    start = Clock::now();
    asio::co_spawn(ioc, sched.run(start), [&](std::exception_ptr e) {
      ASSERT_FALSE(e);
      loadReturnedAt = Clock::now();
    });
    std::atomic<bool> finished{false};
    std::thread sampler;
    if (sampleEvery.count() > 0) {
      sampler = std::thread([&] {
        while (!finished) {
          std::this_thread::sleep_for(sampleEvery);
          std::lock_guard lock(mu);
          runningSamples.push_back(sched.runningVusers());
        }
      });
    }
    std::thread other([&] { ioc.run(); });
    ioc.run();
    other.join();
    finished = true;
    if (sampler.joinable()) sampler.join();
    EXPECT_EQ(sched.runningVusers(), 0);
    EXPECT_EQ(sched.logUIText(), "fadeOut load");
  }
};

TEST(Scheduler, FadeInSpacesTheStartsAndWaitsForEveryPass) {
  LoadRun run;
  // 4 users over 1 s: a start every 250 ms, the first one delay after the start. A pass
  // lasts 1 s, so none ends before the last has started, even on a slow machine.
  run.go({.vusers = 4, .fadeInTime = std::chrono::seconds(1), .period = std::chrono::seconds(-1)},
         2, milliseconds(500));
  ASSERT_EQ(run.passStarts.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    long at = msSince(run.start, run.passStarts[i]);
    EXPECT_GE(at, 250 * static_cast<long>(i + 1) - 5) << "pass " << i;
    EXPECT_LT(at, 250 * static_cast<long>(i + 1) + 200) << "pass " << i;
  }
  EXPECT_EQ(run.stops, 1);
  EXPECT_EQ(run.registeredAtStop, 4u);  // stopped only after every pass registered
  EXPECT_EQ(run.registry.read()->totals.Requests, 8u);
}

TEST(Scheduler, FadeInLongerThanTheScenarioStartsTheRestAtOnce) {
  LoadRun run;
  // 10 users over 4 s would start one every 400 ms, but a pass lasts 50 ms: the second
  // start finds the first pass gone, so the remaining eight start at once.
  run.go({.vusers = 10, .fadeInTime = std::chrono::seconds(4), .period = std::chrono::seconds(-1)},
         1, milliseconds(50));
  ASSERT_EQ(run.passStarts.size(), 10u);
  std::sort(run.passStarts.begin(), run.passStarts.end());
  EXPECT_GE(msSince(run.start, run.passStarts[1]), 795);
  EXPECT_LT(msSince(run.passStarts[1], run.passStarts[9]), 200);
  EXPECT_EQ(run.registry.read()->resId, 10u);
  EXPECT_EQ(run.stops, 1);
}

TEST(Scheduler, TimedLoadTopsUpToTheUserCountUntilTheTestTimeEnds) {
  LoadRun run;
  run.go({.vusers = 3, .fadeInTime = std::chrono::seconds(0), .period = std::chrono::seconds(1)}, 1,
         milliseconds(100), milliseconds(10));
  EXPECT_EQ(run.stops, 1);
  long stoppedAfter = msSince(run.start, run.stopAt);
  EXPECT_GE(stoppedAfter, 1000);
  EXPECT_LT(stoppedAfter, 1800);
  // Never more than the configured users, and the count is held up between ends.
  std::int64_t most = 0, sum = 0, n = 0;
  for (std::size_t i = 5; i + 15 < run.runningSamples.size(); ++i) {
    most = std::max(most, run.runningSamples[i]);
    sum += run.runningSamples[i];
    ++n;
  }
  ASSERT_GT(n, 20);
  EXPECT_LE(most, 3);
  EXPECT_GT(static_cast<double>(sum) / n, 2.0);
  // Each of 3 users ends a pass about every 100 ms for a second.
  std::uint64_t passes = run.registry.read()->resId;
  EXPECT_GE(passes, 15u);
  EXPECT_LE(passes, 36u);
}

TEST(Scheduler, TimedLoadReplacesAnEndingPassAtOnceAndWaitsForTheReplacements) {
  LoadRun run;
  // Passes of 20 ms: replaced only at the 50 ms tick, 2 users would end about 40 passes.
  run.go({.vusers = 2, .fadeInTime = std::chrono::seconds(0), .period = std::chrono::seconds(1)}, 1,
         milliseconds(20), milliseconds(2));
  EXPECT_EQ(run.stops, 1);
  const auto started = run.passStarts.size();
  EXPECT_GE(started, 80u);
  EXPECT_LE(started, 104u);
  // No pass starts after the end time but for the last tick's top-up.
  for (auto t : run.passStarts) EXPECT_LT(msSince(run.start, t), 1100);
  // The replacements of the first pass, a fade-in pass, are waited for with the timed group.
  EXPECT_EQ(run.registeredAtStop, started);
  std::int64_t most = 0, sum = 0, n = 0;
  for (std::size_t i = 40; i + 60 < run.runningSamples.size(); ++i) {
    most = std::max(most, run.runningSamples[i]);
    sum += run.runningSamples[i];
    ++n;
  }
  ASSERT_GT(n, 100);
  EXPECT_LE(most, 2);
  EXPECT_GT(static_cast<double>(sum) / n, 1.8);
}

TEST(Scheduler, AHugeUserCountStillEndsNearTheTestTime) {
  LoadRun run;
  // Starting a million passes of 20 us each on the spot takes 20 s: the top-up must stop
  // starting them when the 1 s test time is over.
  run.workOnTheSpot = std::chrono::microseconds(20);
  run.go({.vusers = 1'000'000,
          .fadeInTime = std::chrono::seconds(0),
          .period = std::chrono::seconds(1)},
         1, milliseconds(50));
  EXPECT_EQ(run.stops, 1);
  EXPECT_GE(msSince(run.start, run.stopAt), 1000);
  EXPECT_LT(msSince(run.start, run.loadReturnedAt), 4000);
  EXPECT_EQ(run.registry.read()->resId, run.passStarts.size());
  EXPECT_GT(run.passStarts.size(), 1000u);
}

TEST(Scheduler, TestTimeOverBeforeFadeInEndsStopsWithoutWaitingForFadeInPasses) {
  LoadRun run;
  // Starts at 500 and 1000 ms; the 1 s test time is over by then, so the timed phase starts
  // nothing and the stop comes at once, while both 800 ms passes still run.
  run.go({.vusers = 2, .fadeInTime = std::chrono::seconds(1), .period = std::chrono::seconds(1)}, 1,
         milliseconds(800));
  EXPECT_EQ(run.passStarts.size(), 2u);
  EXPECT_EQ(run.stops, 1);
  long stoppedAfter = msSince(run.start, run.stopAt);
  EXPECT_GE(stoppedAfter, 1000);
  EXPECT_LT(stoppedAfter, 1400);
  EXPECT_EQ(run.registeredAtStop, 0u);
  // The load itself still returns only after the fade-in passes, all registered.
  EXPECT_GE(msSince(run.start, run.loadReturnedAt), 1800);
  EXPECT_EQ(run.registry.read()->resId, 2u);
}

TEST(Scheduler, ShardsTakeEveryNthUserAtTheWholeRunsMoments) {
  // 10 users over 5 s: a delay of 500 ms, user i at (i + 1) * 500 ms.
  const SchedulerSettings whole{.vusers = 10, .fadeInTime = std::chrono::seconds(5)};
  EXPECT_EQ(kestrun::load::shardUsers(whole), 10);
  std::int64_t total = 0;
  for (std::int64_t i = 0; i < 4; ++i) {
    SchedulerSettings s = whole;
    s.shardIndex = i;
    s.shardCount = 4;
    total += kestrun::load::shardUsers(s);
    EXPECT_EQ(kestrun::load::shardUsers(s), i < 2 ? 3 : 2) << i;  // 0,4,8 / 1,5,9 / 2,6 / 3,7
  }
  EXPECT_EQ(total, 10);
  // Each user's share of the fade-in in whole milliseconds, the last at its end.
  const struct {
    std::int64_t vusers, fadeIn, user, ms;
  } moments[] = {
      {10, 5, 0, 500},
      {10, 5, 9, 5000},
      {3, 10, 0, 3333},
      {3, 10, 2, 10000},
      {3, -1, 2, 0},
      {3, 0, 2, 0},
      // More users than milliseconds: five starts per millisecond, not all at once.
      {50000, 10, 0, 0},
      {50000, 10, 4, 1},
      {50000, 10, 24999, 5000},
      {50000, 10, 49999, 10000},
      // Just above: 6,000 users over 10 s still take the 10 s, not 6.
      {6000, 10, 5999, 10000},
      // A century over ten million users does not overflow.
      {10'000'000, 100LL * 365 * 24 * 3600, 9'999'999, 100LL * 365 * 24 * 3600 * 1000},
  };
  for (const auto& m : moments)
    EXPECT_EQ(kestrun::load::fadeInMoment(
                  {.vusers = m.vusers, .fadeInTime = std::chrono::seconds(m.fadeIn)}, m.user),
              milliseconds(m.ms))
        << m.vusers << " users over " << m.fadeIn << " s, user " << m.user;

  // Shard 1 of 4 of 8 users over 1 s runs users 1 and 5, at 250 and 750 ms.
  LoadRun run;
  run.go({.vusers = 8, .fadeInTime = std::chrono::seconds(1), .shardIndex = 1, .shardCount = 4}, 1,
         milliseconds(900));
  ASSERT_EQ(run.passStarts.size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) {
    const long want = 250 + 500 * static_cast<long>(k);
    EXPECT_GE(msSince(run.start, run.passStarts[k]), want - 5) << k;
    EXPECT_LT(msSince(run.start, run.passStarts[k]), want + 200) << k;
  }
  EXPECT_EQ(run.stops, 1);
}

TEST(Scheduler, ATimedShardKeepsItsOwnShareRunning) {
  LoadRun run;
  // Users 2, 5 and 8 of 10 belong to shard 2 of 3.
  run.go({.vusers = 10, .period = std::chrono::seconds(1), .shardIndex = 2, .shardCount = 3}, 1,
         milliseconds(100), milliseconds(10));
  EXPECT_EQ(run.stops, 1);
  std::int64_t most = 0;
  for (auto n : run.runningSamples) most = std::max(most, n);
  EXPECT_EQ(most, 3);
  std::uint64_t passes = run.registry.read()->resId;
  EXPECT_GE(passes, 15u);
  EXPECT_LE(passes, 36u);
}

}  // namespace
