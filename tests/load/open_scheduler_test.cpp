// The open workload's schedule, and its scheduler with fake steps and short real times.
#include "load/open_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

namespace {
namespace asio = boost::asio;
using kestrun::load::OpenSchedule;
using kestrun::load::OpenScheduler;
using kestrun::load::OpenSettings;
using kestrun::load::ResultRegistry;
using kestrun::load::ScenarioResult;
using Clock = std::chrono::steady_clock;

// Passes whose start falls before `seconds`.
std::uint64_t startsBefore(const OpenSchedule& s, double seconds) {
  std::uint64_t k = 0;
  while (s.offsetSeconds(k) < seconds) ++k;
  return k;
}

TEST(OpenSchedule, StartsAtAFixedRateAfterALinearRamp) {
  const OpenSchedule plain(200, 0);
  EXPECT_EQ(plain.offsetSeconds(0), 0);
  EXPECT_DOUBLE_EQ(plain.offsetSeconds(1), 0.005);
  EXPECT_DOUBLE_EQ(plain.offsetSeconds(999), 4.995);
  EXPECT_EQ(startsBefore(plain, 5), 1000u);

  // 100 per second after a 4 s ramp: 200 starts in the ramp, a quarter of them in its first
  // half, then 100 a second.
  const OpenSchedule ramped(100, 4);
  EXPECT_EQ(startsBefore(ramped, 2), 50u);
  EXPECT_EQ(startsBefore(ramped, 4), 200u);
  EXPECT_EQ(startsBefore(ramped, 6), 400u);
  for (std::uint64_t k = 1; k < 500; ++k)
    ASSERT_GT(ramped.offsetSeconds(k), ramped.offsetSeconds(k - 1)) << k;
  // No jump where the ramp meets the full rate.
  EXPECT_NEAR(ramped.offsetSeconds(201) - ramped.offsetSeconds(200), 0.01, 1e-9);
  // A fractional rate and a ramp that never reaches it inside the test time.
  EXPECT_EQ(startsBefore(OpenSchedule(0.5, 0), 10), 5u);
  EXPECT_EQ(startsBefore(OpenSchedule(10, 100), 10), 5u);  // 10 x 10^2 / (2 x 100)
}

// A whole open load of fake passes on two threads: each step waits `stepTime`; the first
// step of each pass records when it was due and when it ran.
struct OpenRun {
  ResultRegistry registry;
  Clock::time_point start;
  std::mutex mu;
  std::vector<Clock::time_point> dues, began;
  std::vector<Clock::time_point> secondDues;
  int stops = 0;
  std::uint64_t dropped = 0;
  std::string log;

  void go(OpenSettings s, std::size_t steps, std::chrono::milliseconds stepTime) {
    asio::io_context ioc(2);
    auto step = [&](std::size_t i, ScenarioResult& r,
                    kestrun::load::PassState& pass) -> asio::awaitable<bool> {
      Clock::time_point& due = *pass.due;
      {
        std::lock_guard lock(mu);
        (i == 0 ? dues : secondDues).push_back(due);
        if (i == 0) began.push_back(Clock::now());
      }
      r.Requests++;
      asio::steady_timer t(co_await asio::this_coro::executor, stepTime);
      co_await t.async_wait(asio::use_awaitable);
      due = Clock::now();
      co_return true;
    };
    OpenScheduler sched(ioc.get_executor(), s, steps, false, step, registry, [&] { stops++; });
    start = Clock::now();
    asio::co_spawn(ioc, sched.run(start), [](std::exception_ptr e) { ASSERT_FALSE(e); });
    std::thread other([&] { ioc.run(); });
    ioc.run();
    other.join();
    dropped = sched.dropped();
    log = sched.logUIText();
    EXPECT_EQ(sched.runningVusers(), 0);
    EXPECT_EQ(sched.started(), registry.read()->resId);
  }
};

TEST(OpenScheduler, StartsEachPassOnItsScheduleAndCarriesItsDueTime) {
  OpenRun run;
  // 50 a second over a 1 s ramp, for 2 s: 25 starts in the ramp, 50 after.
  run.go({.rate = 50,
          .maxVusers = 100,
          .fadeInTime = std::chrono::seconds(1),
          .period = std::chrono::seconds(2)},
         2, std::chrono::milliseconds(20));
  EXPECT_EQ(run.stops, 1);
  EXPECT_EQ(run.dropped, 0u);
  EXPECT_EQ(run.log, "fadeOut load");
  ASSERT_EQ(run.dues.size(), 75u);
  std::sort(run.dues.begin(), run.dues.end());
  std::sort(run.began.begin(), run.began.end());
  const OpenSchedule schedule(50, 1);
  for (std::size_t k = 0; k < run.dues.size(); ++k) {
    // The due time is the schedule's to the nanosecond; the pass runs close to it.
    const double due = std::chrono::duration<double>(run.dues[k] - run.start).count();
    EXPECT_NEAR(due, schedule.offsetSeconds(k), 1e-6) << k;
    EXPECT_GE(run.began[k], run.dues[k]) << k;
    EXPECT_LT(run.began[k] - run.dues[k], std::chrono::milliseconds(150)) << k;
  }
  // Later steps are due when the step before them ended.
  for (auto d : run.secondDues) EXPECT_GE(d - run.start, std::chrono::milliseconds(20));
  EXPECT_EQ(run.registry.read()->totals.Requests, 150u);
}

TEST(OpenScheduler, DropsWhatIsDueWhileFullAndNeverCatchesUp) {
  OpenRun run;
  // 3 passes of 300 ms at most: of 100 a second for 1 s, about 10 start; the rest are
  // dropped, and the starts stay on the schedule's own ticks.
  run.go({.rate = 100,
          .maxVusers = 3,
          .fadeInTime = std::chrono::seconds(0),
          .period = std::chrono::seconds(1)},
         1, std::chrono::milliseconds(300));
  EXPECT_EQ(run.stops, 1);
  const auto started = run.registry.read()->resId;
  EXPECT_EQ(started + run.dropped, 100u);
  EXPECT_EQ(run.log, "fadeOut load, " + std::to_string(run.dropped) + " dropped");
  EXPECT_GE(started, 9u);
  EXPECT_LE(started, 15u);
  std::sort(run.dues.begin(), run.dues.end());
  for (std::size_t i = 1; i < run.dues.size(); ++i) {
    // A freed place takes the next due pass, never one of those dropped before it.
    const double gap = std::chrono::duration<double>(run.dues[i] - run.dues[i - 1]).count();
    EXPECT_GE(gap, 0.0099) << i;
  }
}

}  // namespace
