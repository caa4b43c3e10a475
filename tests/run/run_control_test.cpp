// How a load's end is told and waited for, and how signals reach the run.
#include "run/run_control.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

using namespace kestrun::run;
using ::testing::ExitedWithCode;

namespace {

TEST(RunControl, TheFirstEndToldWinsAndWakesOnce) {
  for (LoadEnd first : {LoadEnd::done, LoadEnd::interrupted}) {
    RunControl control;
    // Atomic because the callback may run on the teller's thread while this one waits.
    std::atomic<int> wakes{0};
    control.onEnd([&] { ++wakes; });
    EXPECT_FALSE(control.poll().has_value());
    // Both ends are told, in either order; the second must neither change the outcome nor call the
    // callback again.
    std::thread teller([&] {
      if (first == LoadEnd::done) {
        control.loadDone();
        control.interrupt();
      } else {
        control.interrupt();
        control.loadDone();
      }
    });
    EXPECT_EQ(control.wait(), first);
    // Joining first makes sure the second end has been told before the outcome and the wake count
    // are checked.
    teller.join();
    EXPECT_EQ(control.poll(), first);
    EXPECT_EQ(wakes.load(), 1);
  }
}

TEST(SignalsDeathTest, EachSignalReachesTheHandlerByNumber) {
  // The handler exits with the number it was given, so the status proves which signal arrived; 101
  // means none did within the sleep.
  for (int sig : {SIGINT, SIGTERM}) {
    EXPECT_EXIT(
        {
          if (!takeSignals([](int s) { std::_Exit(s); })) std::_Exit(100);
          kill(getpid(), sig);
          sleep(10);
          std::_Exit(101);
        },
        ExitedWithCode(sig), "");
  }
}

TEST(SignalsDeathTest, ThreadsStartedLaterHaveTheSignalsBlocked) {
  EXPECT_EXIT(
      {
        if (!takeSignals([](int) {})) std::_Exit(100);
        int blocked = 0;
        std::thread([&] {
          sigset_t mask;
          // With a null set this only reads the thread's mask.
          pthread_sigmask(SIG_BLOCK, nullptr, &mask);
          // Each blocked signal adds 1, so status 2 means both are blocked.
          blocked = sigismember(&mask, SIGINT) + sigismember(&mask, SIGTERM);
        }).join();
        std::_Exit(blocked);
      },
      ExitedWithCode(2), "");
}

}  // namespace
