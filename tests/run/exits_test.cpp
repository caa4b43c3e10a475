// The process exits: one per failure kind, the before-exit hook, the shutdown list.
#include "run/exits.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

using namespace kestrun;
using namespace kestrun::run;
using ::testing::ExitedWithCode;

namespace {

// Death tests read the child's standard error only; the exits write their message on
// standard output, so the child sends both to one place.
void bothToStderr() {
  std::fflush(stdout);
  dup2(STDERR_FILENO, STDOUT_FILENO);
}

TEST(ExitsDeathTest, EachKindHasItsStatusAndOutput) {
  setProgramName("kestrun");
  const struct {
    Failure failure;
    int status;
    const char* output;
  } cases[] = {
      {Failure::wrong("Wrong scenario  unexpected end of JSON input"), 1,
       "^\\[Wrong scenario  unexpected end of JSON input\\]\n$"},
      {Failure::usage("no users"), 2, "^\\[no users\\]\nUsage of kestrun:\n"},
      {Failure::fatal("a.har: No such file or directory"), 2,
       "^kestrun: a.har: No such file or directory\n$"},
      {Failure::script("intro boom"), 1, "^intro boom\nUsage of kestrun:\n"},
      {Failure::commandLine("flag provided but not defined: -x"), 2,
       "^flag provided but not defined: -x\nUsage of kestrun:\n"},
      {Failure::commandLine(""), 2, "^Usage of kestrun:\n"},
      {Failure::interrupted(), 0, "^INTERRUPTED\n$"},
      {Failure::threshold("threshold failed"), 3, "^threshold failed\n$"},
      {Failure::threshold(""), 3, "^$"},
  };
  for (const auto& c : cases)
    EXPECT_EXIT((bothToStderr(), exitWith(c.failure)), ExitedWithCode(c.status), c.output)
        << c.failure.text;
}

TEST(ExitsDeathTest, ExitsFromTwoThreadsAtOnceRunTheHookOnce) {
  EXPECT_EXIT(
      {
        bothToStderr();
        setBeforeExit([] { std::fputs("hook\n", stderr); });
        std::thread a([] { exitWith(Failure::wrong("a")); });
        std::thread b([] { exitWith(Failure::wrong("b")); });
        a.join();
        b.join();
      },
      ExitedWithCode(1), "^hook\n\\[[ab]\\]\n$");
}

TEST(ExitsDeathTest, ShutdownListRunsInReverseAndSkipsNormalOnlyStepsOnFailure) {
  auto setUp = [] {
    bothToStderr();
    atProcessEnd([] { std::fputs("first\n", stderr); });
    atProcessEnd([] { std::fputs("normal only\n", stderr); }, false);
    atProcessEnd([] { std::fputs("last\n", stderr); });
  };
  EXPECT_EXIT((setUp(), endProcess(0)), ExitedWithCode(0), "^last\nnormal only\nfirst\n$");
  EXPECT_EXIT((setUp(), endProcess(0, false)), ExitedWithCode(0), "^last\nfirst\n$");
  EXPECT_EXIT((setUp(), exitWith(Failure::wrong("x"))), ExitedWithCode(1),
              "^\\[x\\]\nlast\nfirst\n$");
  EXPECT_EXIT((setUp(), exitWith(Failure::interrupted())), ExitedWithCode(0),
              "^INTERRUPTED\nlast\nfirst\n$");
}

// Standard output a full pipe nobody reads: an interruption still ends the process, and the
// shutdown list runs once, whether a thread is blocked printing or a normal end is blocked
// flushing (with the exit lock held).
TEST(ExitsDeathTest, AnInterruptionEndsWhileStandardOutputIsStuck) {
  auto stuck = [](bool normalEnd) {
    int fds[2];
    if (pipe(fds) != 0) std::_Exit(100);
    dup2(fds[1], STDOUT_FILENO);  // fds[0] stays open and is never read
    fcntl(STDOUT_FILENO, F_SETFL, O_NONBLOCK);
    const std::string chunk(4096, 'x');
    while (write(STDOUT_FILENO, chunk.data(), chunk.size()) > 0) {
    }
    fcntl(STDOUT_FILENO, F_SETFL, 0);
    atProcessEnd([] { std::fputs("removed\n", stderr); });
    std::thread([normalEnd] {
      std::fputs("more\n", stdout);
      if (normalEnd) endProcess(3);
      std::fflush(stdout);
    }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    exitWith(Failure::interrupted());
  };
  EXPECT_EXIT(stuck(false), ExitedWithCode(0), "^removed\n$");
  EXPECT_EXIT(stuck(true), ExitedWithCode(0), "^removed\n$");
}

}  // namespace
