// The process exits, the shutdown list, and the processor-count text.
#include "cli/exits.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "cli/cpu.h"

using namespace kestrun::cli;
using ::testing::ExitedWithCode;

namespace {

// Death tests read the child's standard error only; the exits write their message on
// standard output, so the child sends both to one place.
void bothToStderr() {
  // Bytes still buffered for the old standard output would otherwise come out after the switch, on
  // standard error, and break the patterns anchored with ^.
  std::fflush(stdout);
  dup2(STDERR_FILENO, STDOUT_FILENO);
}

TEST(ExitsDeathTest, StatusesAndOutput) {
  setProgramName("kestrun");
  // The comma expression runs wholly in the child, so the parent keeps its own standard output.
  // Two spaces are expected: one ends the first argument, the other separates the arguments.
  EXPECT_EXIT((bothToStderr(), Exit("Wrong scenario ", "unexpected end of JSON input")),
              ExitedWithCode(1), "^\\[Wrong scenario  unexpected end of JSON input\\]\n$");
  EXPECT_EXIT((bothToStderr(), ExitUsage("no users")), ExitedWithCode(2),
              "^\\[no users\\]\nUsage of kestrun:\n");
  EXPECT_EXIT((bothToStderr(), ExitErr("intro", "boom")), ExitedWithCode(1),
              "^intro boom\nUsage of kestrun:\n");
  // No redirection here, so the pattern matches only if the message goes to standard error itself.
  EXPECT_EXIT(Fail("a.har: No such file or directory"), ExitedWithCode(2),
              "^kestrun: a.har: No such file or directory\n$");
}

TEST(ExitsDeathTest, ExitsFromTwoThreadsAtOnceRunTheHookOnce) {
  // Either thread may win, hence [ab], but the anchored pattern leaves room for just one hook line
  // and one message.
  EXPECT_EXIT(
      {
        bothToStderr();
        setBeforeExit([] { std::fputs("hook\n", stderr); });
        std::thread a([] { Exit("a"); });
        std::thread b([] { Exit("b"); });
        a.join();
        b.join();
      },
      ExitedWithCode(1), "^hook\n\\[[ab]\\]\n$");
}

TEST(ExitsDeathTest, ShutdownListRunsInReverseAndSkipsNormalOnlyStepsOnFailure) {
  // Called inside each child, so the steps registered for one expectation never reach the next.
  auto setUp = [] {
    bothToStderr();
    atProcessEnd([] { std::fputs("first\n", stderr); });
    atProcessEnd([] { std::fputs("normal only\n", stderr); }, false);
    atProcessEnd([] { std::fputs("last\n", stderr); });
  };
  EXPECT_EXIT((setUp(), endProcess(0)), ExitedWithCode(0), "^last\nnormal only\nfirst\n$");
  // Status 0 still skips the middle step: the second argument decides, not the status.
  EXPECT_EXIT((setUp(), endProcess(0, false)), ExitedWithCode(0), "^last\nfirst\n$");
  EXPECT_EXIT((setUp(), Exit("x")), ExitedWithCode(1), "^\\[x\\]\nlast\nfirst\n$");
}

TEST(Cpu, VariableTextIsShownUnchanged) {
  // Null and empty text both fall back to the count, 8; other text keeps even its spaces.
  const struct {
    const char* variable;
    std::string text;
  } cases[] = {{nullptr, "8"}, {"", "8"}, {"3", "3"}, {"lots", "lots"}, {" 2 ", " 2 "}};
  for (const auto& c : cases) EXPECT_EQ(cpuCountText(c.variable, 8), c.text);

  setenv(maxProcsVariable, "3", 1);
  EXPECT_EQ(workerThreads(), 3u);
  setenv(maxProcsVariable, "lots", 1);
  EXPECT_GE(workerThreads(), 1u);
  // Any number is shown, but the threads started stay within reach of the machine.
  for (const char* huge : {"100000", "99999999999999999999"}) {
    // The second value does not fit in 64 bits, so overflow must end within the bounds too.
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
