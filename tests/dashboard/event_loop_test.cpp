// The event loop with keys from a pipe: ticks, key handling and stop requests.
#include "dashboard/event_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

namespace {
using namespace kestrun::dashboard;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each byte written to the pipe is a key; 'R' is a window change.
class PipeInput : public InputSource {
 public:
  PipeInput() {
    EXPECT_EQ(pipe(fds_), 0);
    // The read end must not block: drain reads until nothing is left, and with a blocking pipe
    // that last read would hang the loop.
    fcntl(fds_[0], F_SETFL, O_NONBLOCK);
  }
  ~PipeInput() override {
    close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  int drains = 0;
  void press(char c) { ASSERT_EQ(write(fds_[1], &c, 1), 1); }
  // Storing -1 in place of the closed descriptor keeps the destructor from closing it a second
  // time.
  void hangUp() { close(std::exchange(fds_[1], -1)); }
  std::vector<int> fds() const override { return {fds_[0]}; }
  void drain(std::vector<InputEvent>& out) override {
    ++drains;
    char c;
    // The loop ends on an empty pipe, where read gives -1, and on a hang-up, where it gives 0;
    // neither adds an event.
    while (read(fds_[0], &c, 1) == 1) {
      if (c == 'R') {
        out.push_back({InputEvent::Kind::resize, {}});
      } else {
        out.push_back({InputEvent::Kind::key, {c, false}});
      }
    }
  }

 private:
  int fds_[2];
};

TEST(EventLoop, TicksCountFromOneAndHandlersRunOnTheLoopThread) {
  PipeInput input;
  LoopStop stop;
  std::vector<std::int64_t> ticks;
  const auto loopThread = std::this_thread::get_id();
  bool sameThread = true;
  LoopHandlers h;
  h.tick = [&](std::int64_t n) {
    sameThread = sameThread && std::this_thread::get_id() == loopThread;
    ticks.push_back(n);
    // A stop requested inside a handler takes effect before another tick, so the list ends at 3.
    if (n == 3) stop.stop();
  };
  EXPECT_EQ(runEventLoop(input, stop, h, 10ms), LoopEnd::stopped);
  EXPECT_EQ(ticks, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_TRUE(sameThread);
}

TEST(EventLoop, ASlowHandlerStretchesTheIntervalInsteadOfQueueingTicks) {
  PipeInput input;
  LoopStop stop;
  std::vector<Clock::time_point> starts;
  LoopHandlers h;
  h.tick = [&](std::int64_t n) {
    starts.push_back(Clock::now());
    // The sleep covers about ten periods, enough for a queueing timer to pile up ticks.
    if (n == 2) std::this_thread::sleep_for(100ms);  // ten periods
    if (n == 6) stop.stop();
  };
  runEventLoop(input, stop, h, 10ms);
  ASSERT_EQ(starts.size(), 6u);
  // A timer that queued ticks would deliver the missed ones back to back after tick 2.
  for (std::size_t i = 1; i < starts.size(); ++i) {
    EXPECT_GE(starts[i] - starts[i - 1], 10ms) << "between ticks " << i << " and " << i + 1;
  }
}

TEST(EventLoop, KeysAndResizesReachTheirHandlersAndAKeyCanEndTheLoop) {
  PipeInput input;
  LoopStop stop;
  std::vector<int> keys;
  int resizes = 0;
  LoopHandlers h;
  h.key = [&](const Key& k) {
    keys.push_back(k.code);
    return k.code == 'q';
  };
  h.resize = [&] { ++resizes; };
  // The bytes wait in the pipe until the loop starts, so no second thread is needed. With a period
  // of one hour no tick comes in between, and h.tick can stay unset.
  input.press('x');
  input.press('R');
  input.press('q');
  input.press('y');  // after the quit key: never handled
  EXPECT_EQ(runEventLoop(input, stop, h, 1h), LoopEnd::quit);
  EXPECT_EQ(keys, (std::vector<int>{'x', 'q'}));
  EXPECT_EQ(resizes, 1);
}

TEST(EventLoop, StopFromAnotherThreadEndsAWaitingLoopWithoutRunningHandlers) {
  for (bool interrupt : {false, true}) {
    PipeInput input;
    LoopStop stop;
    int ticks = 0;
    LoopHandlers h;
    h.tick = [&](std::int64_t) { ++ticks; };
    std::thread other([&] {
      // The pause gives the loop time to start waiting, so the request normally has to wake it.
      // The period of one hour rules out a tick as the cause.
      std::this_thread::sleep_for(20ms);
      interrupt ? stop.interrupt() : stop.stop();
    });
    EXPECT_EQ(runEventLoop(input, stop, h, 1h),
              interrupt ? LoopEnd::interrupted : LoopEnd::stopped);
    // The thread uses stop by reference, so it has to finish before the locals of this round are
    // destroyed.
    other.join();
    EXPECT_EQ(ticks, 0);
  }
}

TEST(EventLoop, AnInputThatHangsUpDoesNotKeepTheLoopSpinning) {
  PipeInput input;
  LoopStop stop;
  // Once the write end is closed the read end stays ready for good, so a loop that kept watching
  // it would wake without pause.
  input.hangUp();
  LoopHandlers h;
  h.tick = [&](std::int64_t n) {
    if (n == 5) stop.stop();
  };
  EXPECT_EQ(runEventLoop(input, stop, h, 20ms), LoopEnd::stopped);
  // One wake-up for the hang-up, about one per tick after it; a spinning loop makes thousands.
  EXPECT_LT(input.drains, 50);
}

TEST(EventLoop, AStopRequestedBeforeTheLoopRunsEndsItAtOnce) {
  PipeInput input;
  LoopStop stop;
  stop.stop();
  stop.interrupt();  // the first request wins
  LoopHandlers h;
  int ticks = 0;
  h.tick = [&](std::int64_t) { ++ticks; };
  // LoopStop remembers a request made before anyone waits on it, and the later interrupt does not
  // change the reported reason.
  EXPECT_EQ(runEventLoop(input, stop, h, 1ms), LoopEnd::stopped);
  EXPECT_EQ(ticks, 0);
}

}  // namespace
