#include "cli/exits.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "cli/cpu.h"

using namespace kestrun::cli;
using ::testing::ExitedWithCode;

namespace {

TEST(ExitsDeathTest, StatusesAndOutput) {
  setProgramName("kestrun");
  EXPECT_EXIT(Exit("Wrong scenario ", "unexpected end of JSON input"), ExitedWithCode(1), "");
  EXPECT_EXIT(ExitUsage("no users"), ExitedWithCode(2), "Usage of kestrun:");
  EXPECT_EXIT(ExitErr("intro", "boom"), ExitedWithCode(1), "Usage of kestrun:");
  EXPECT_EXIT(Fail("a.har: No such file or directory"), ExitedWithCode(2),
              "^kestrun: a.har: No such file or directory\n$");
}

TEST(ExitsDeathTest, ExitFromAnotherThreadRunsTheHookOnce) {
  EXPECT_EXIT(
      {
        setBeforeExit([] { std::fputs("hook\n", stderr); });
        std::thread t([] { Exit(" bufferUI results is full !!!"); });
        t.join();
      },
      ExitedWithCode(1), "^hook\n$");
}

TEST(Cpu, VariableTextIsShownUnchanged) {
  // GetCPUCount caches its first answer, so only the thread count is checked here for both
  // forms; the shown text is checked by the whole-program tests.
  setenv(maxProcsVariable, "3", 1);
  EXPECT_EQ(workerThreads(), 3u);
  setenv(maxProcsVariable, "lots", 1);
  EXPECT_GE(workerThreads(), 1u);
  // Any number is shown, but the threads started stay within reach of the machine.
  for (const char* huge : {"100000", "99999999999999999999"}) {
    setenv(maxProcsVariable, huge, 1);
    EXPECT_GE(workerThreads(), 1u);
    EXPECT_LE(workerThreads(), maxWorkerThreads);
  }
  setenv(maxProcsVariable, "1", 1);
  EXPECT_EQ(checkThreads(), 1u);
  unsetenv(maxProcsVariable);
  EXPECT_LE(checkThreads(), 4u);
}

}  // namespace
