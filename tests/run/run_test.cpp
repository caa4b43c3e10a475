// The run's phases: how a script's outcome ends the run, what a signal does at each stage,
// and the report reading a copy of the registry.
#include "run/run.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

using namespace kestrun;
using namespace kestrun::run;
using ::testing::ExitedWithCode;

namespace {

TEST(ScriptResult, EachOutcomeEndsTheRunItsWay) {
  using script::LuaStatus;
  const struct {
    script::LuaOutcome outcome;
    std::optional<Failure> failure;
  } cases[] = {
      {{LuaStatus::ok, "a.lua", "", "", ""}, std::nullopt},
      {{LuaStatus::noFile, "a.lua", "", "", ""}, Failure::wrong("No Lua file found: a.lua")},
      {{LuaStatus::loadFailed, "a.lua", "a.lua:1: syntax", "", ""},
       Failure::fatal("a.lua:1: syntax")},
      {{LuaStatus::callFailed, "a.lua", "boom", "", ""},
       Failure::script(std::string(script::checkErrorMessage) + " boom")},
      {{LuaStatus::wrongResult, "a.lua", "", "1", "2"},
       Failure::wrong("WRONG RESULT: 1 expected 2")},
      // Escaped as the script's other lines are.
      {{LuaStatus::noFile, "a\x1b[2J.lua", "", "", ""},
       Failure::wrong("No Lua file found: a%1B[2J.lua")},
      {{LuaStatus::wrongResult, "a.lua", "", "1\x07", "2\n"},
       Failure::wrong("WRONG RESULT: 1%07 expected 2%0A")},
  };
  for (const auto& c : cases) {
    Result<void> r = scriptResult(c.outcome);
    ASSERT_EQ(r.ok(), !c.failure) << c.outcome.file;
    if (c.failure) {
      EXPECT_EQ(r.error(), *c.failure);
    }
  }
}

std::vector<char*> argvOf(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// Start-up registers process-wide steps, so each run of it is in a child of its own.
TEST(RunDeathTest, ABadCommandLineIsAFailureOfStartUp) {
  auto startUp = [] {
    Process proc;
    run::Run run(proc);
    std::vector<std::string> args{"kestrun", "-vu", "many"};
    auto argv = argvOf(args);
    Result<void> r = run.startUp(static_cast<int>(args.size()), argv.data());
    if (r.ok()) std::_Exit(100);
    std::fputs(r.error().text.c_str(), stderr);
    std::_Exit(r.error().kind == Failure::Kind::commandLine ? 0 : 101);
  };
  EXPECT_EXIT(startUp(), ExitedWithCode(0), "^invalid value \"many\" for flag -vu");
}

// A signal during start-up ends the process as the signal would; once the scenario is read
// (the scripts may run from then on) it ends the run as an interruption.
TEST(RunDeathTest, ASignalEndsTheRunByStage) {
  // Reading a scenario completes it in place, so the run reads a copy.
  testkit::TempDir dir;
  const std::string scenario = dir.file("scenario.har");
  testkit::writeAll(scenario, testkit::readAll(testkit::fixturePath("proxy-no-pages.har")));
  auto runTo = [&scenario](bool prepared) {
    static Process proc;
    static run::Run run(proc);
    std::vector<std::string> args{"kestrun", "-sc", scenario};
    auto argv = argvOf(args);
    if (!run.startUp(static_cast<int>(args.size()), argv.data())) std::_Exit(100);
    if (prepared && !run.prepareLoad()) std::_Exit(101);
    std::fflush(stdout);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    kill(getpid(), SIGINT);
    sleep(10);
    std::_Exit(102);
  };
  EXPECT_EXIT(runTo(false), ExitedWithCode(128 + SIGINT), "^$");
  EXPECT_EXIT(runTo(true), ExitedWithCode(0), "^INTERRUPTED\n$");
}

TEST(RunReport, APassEndingWhileTheReportRunsIsNotBlocked) {
  Process proc;
  results::ScenarioResult pass;
  pass.Requests = 1;
  proc.allResults.addToResults(pass);
  bool reported = false;
  run::Run run(proc, [&](const report::RunFacts& facts) {
    // A slow report (charts, PDF) while a pass that outlived the load registers.
    std::promise<void> registered;
    std::thread late([&] {
      proc.allResults.addToResults(pass);
      registered.set_value();
    });
    const auto status = registered.get_future().wait_for(std::chrono::seconds(10));
    late.join();
    EXPECT_EQ(status, std::future_status::ready);
    EXPECT_EQ(facts.summary.totals.passes, 1u);
    reported = true;
  });
  ASSERT_TRUE(run.report().ok());
  EXPECT_TRUE(reported);
  EXPECT_EQ(proc.allResults.snapshot().resId, 2u);
}

}  // namespace
