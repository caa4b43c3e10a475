// The load threads' loop: it must run everything, wake for work from other threads, and end.
#include "load/paced_loop.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace asio = boost::asio;
using kestrun::load::runPaced;
using std::chrono::milliseconds;

// Chains of handlers, each posting the next, with timers among them: napping or not, on one
// thread or several, every handler runs once and the loop ends once the chains do.
TEST(PacedLoop, RunsEveryHandlerAndTimerThenEndsOnItsOwn) {
  for (bool napping : {true, false})
    for (unsigned threads : {1u, 2u, 4u}) {
      asio::io_context ioc;
      std::atomic<int> ran{0};
      constexpr int chains = 8, links = 500;
      std::vector<std::function<void(int)>> link(chains);
      for (int c = 0; c < chains; ++c) {
        link[c] = [&, c](int left) {
          ++ran;
          if (left == 0) return;
          if (left % 100 == 0) {
            auto t = std::make_shared<asio::steady_timer>(ioc, milliseconds(2));
            t->async_wait([&, t, c, left](auto) { link[c](left - 1); });
          } else {
            asio::post(ioc, [&, c, left] { link[c](left - 1); });
          }
        };
        asio::post(ioc, [&, c] { link[c](links - 1); });
      }
      std::vector<std::thread> pool;
      for (unsigned i = 0; i < threads; ++i)
        pool.emplace_back([&] { runPaced(ioc, [&] { return napping; }); });
      for (auto& t : pool) t.join();
      EXPECT_EQ(ran.load(), chains * links) << threads << " threads, napping " << napping;
    }
}

// Idle (waiting in the kernel after an empty nap) or busy (napping between polls), the loop
// takes work posted from another thread, and a stop from another thread ends it.
TEST(PacedLoop, TakesWorkFromOtherThreadsAndStops) {
  asio::io_context ioc;
  auto guard = asio::make_work_guard(ioc);
  std::atomic<int> ran{0};
  std::atomic<pid_t> tid{0};
  std::thread loop([&] {
    tid = gettid();
    runPaced(ioc, [] { return true; });
  });
  // Idle once the loop's thread waits in the kernel: for its sockets (epoll) or, with none,
  // on the scheduler's condition (futex); a nap would be a nanosleep.
  auto waitingInKernel = [&] {
    std::ifstream in("/proc/self/task/" + std::to_string(tid.load()) + "/syscall");
    long number = -1;
    return tid.load() != 0 && (in >> number) &&
           (number == SYS_futex || number == SYS_epoll_wait || number == SYS_epoll_pwait);
  };
  for (int i = 0; i < 2000 && !waitingInKernel(); ++i) std::this_thread::sleep_for(milliseconds(1));
  ASSERT_TRUE(waitingInKernel());
  asio::post(ioc, [&] { ++ran; });
  for (int i = 0; i < 200 && ran.load() == 0; ++i) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(ran.load(), 1);
  // Busy: a handler that keeps posting itself.
  std::function<void()> spin = [&] {
    ++ran;
    asio::post(ioc, spin);
  };
  asio::post(ioc, spin);
  for (int i = 0; i < 2000 && ran.load() < 100; ++i) std::this_thread::sleep_for(milliseconds(1));
  ioc.stop();
  loop.join();  // returns: a hang here is the fault
  EXPECT_GT(ran.load(), 1);
}

// Naps pay only when responses come at least once per two naps; the gauge judges each
// window of a millisecond or more by what ended in it, and starts out judging sparse.
TEST(ResponsePace, DenseFromOneResponsePerTwoNaps) {
  using kestrun::load::ResponsePace;
  using std::chrono::microseconds;
  struct Case {
    long afterUs;
    std::uint64_t ended;
    bool dense;
  };
  const ResponsePace::Clock::time_point t0{std::chrono::hours(1)};
  // 20 µs naps: dense from 25 responses per millisecond.
  const std::vector<Case> cases = {
      {0, 1000, false},     // the first window began at the clock's start
      {500, 1100, false},   // within the window: still the last judgement
      {1000, 1025, true},   // 25 in 1 ms
      {2000, 1049, false},  // 24 in 1 ms
      {2100, 5000, false},  // window not over
      {4000, 1149, true},   // 100 in 2 ms
  };
  ResponsePace pace(microseconds(20));
  for (const auto& c : cases)
    EXPECT_EQ(pace.dense(c.ended, t0 + microseconds(c.afterUs)), c.dense) << c.afterUs;
}

// Asked on every turn of the loop, the gauge reads the clock only once 25 responses ended
// (dense at once when that took under a window) or every 16th call; in between it repeats
// its last judgement.
TEST(ResponsePace, JudgesWithFewClockReadings) {
  using kestrun::load::ResponsePace;
  using std::chrono::microseconds;
  ResponsePace::Clock::time_point t{std::chrono::hours(1)};
  int readings = 0;
  const auto now = [&] {
    ++readings;
    return t;
  };
  ResponsePace pace(microseconds(20));
  std::uint64_t ended = 1000;
  // It starts out judging sparse; then busy: 5 responses per call, 1 µs apart, and every
  // 25 read the clock.
  ASSERT_FALSE(pace.judge(ended, now));
  EXPECT_EQ(readings, 1);
  for (int i = 0; i < 100; ++i) {
    ended += 5;
    t += microseconds(1);
    EXPECT_EQ(pace.judge(ended, now), i >= 4) << i;
  }
  EXPECT_EQ(readings, 1 + 100 / 5);
  // Nothing ends any more: the clock is read every 16th call, and once a window has passed
  // with none the loop stops napping.
  readings = 0;
  int calls = 0;
  while (pace.judge(ended, now)) {
    t += microseconds(100);
    ASSERT_LT(++calls, 64);
  }
  EXPECT_EQ(readings, (calls + 1) / ResponsePace::checkEvery);
  EXPECT_GE(calls + 1, static_cast<int>(ResponsePace::checkEvery));
}

}  // namespace
