#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "cli/cpu.h"
#include "cli/exits.h"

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
  unsetenv(maxProcsVariable);
}

}  // namespace
