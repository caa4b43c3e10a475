#include "run/sequence.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "base/version.h"
#include "cli/cpu.h"
#include "cli/exits.h"
#include "cli/options.h"
#include "cli/random.h"
#include "dashboard/dashboard.h"
#include "dashboard/sample_feed.h"
#include "load/load.h"
#include "report/report.h"
#include "run/limits.h"
#include "run/process.h"
#include "run/run_control.h"
#include "scenario/file_io.h"
#include "scenario/scenario.h"
#include "script/script.h"

namespace kestrun::run {
namespace {

// The script state `L`, with its "http" module, from start-up to the normal end of the run.
// A plain pointer: a script that calls os.exit must not have static destructors close the
// state it is running in.
script::ScriptState* scriptState = nullptr;

void closeScriptState() {
  delete scriptState;
  scriptState = nullptr;
}

void createScriptState() {
  scriptState = script::createScriptState(script::clientOptionsFromEnvironment()).release();
  // Closed at a normal end only: an exit or an interruption may come while a script runs.
  cli::atProcessEnd(closeScriptState, false);
}

void runScript(const scenario::LuaInfo& info) {
  script::LuaOutcome r = script::DoLua(scriptState->L(), info, stdout);
  switch (r.status) {
    case script::LuaStatus::ok:
      return;
    case script::LuaStatus::noFile:
      cli::Exit("No Lua file found:", r.file);
    case script::LuaStatus::loadFailed:
      cli::Fail(r.error);
    case script::LuaStatus::callFailed:
      cli::ExitErr(script::kCheckErrorMessage, r.error);
    case script::LuaStatus::wrongResult:
      cli::Exit("WRONG RESULT:", r.result, "expected", r.expected);
  }
}

void runIntro(const scenario::EX& ex) {
  runScript(ex.Intro);
}
void runOutro(const scenario::EX& ex) {
  runScript(ex.Outro);
}

// What a signal does depends on where the run is: during start-up it ends the process as the
// signal would, once the shutdown list has removed what start-up was writing; while a script
// runs (it may wait on a server that never answers) it ends the process as an interruption;
// during the load it ends the load as one.
enum class Phase { startUp, scripts, load };
std::atomic<Phase> phase{Phase::startUp};
RunControl control;
// Stops the dashboard's loop; told by the run control from whichever thread ends the load.
dashboard::LoopStop dashboardStop;

[[noreturn]] void endInterrupted() {
  std::printf("INTERRUPTED\n");
  cli::endProcess(0, false);
}

void onSignal(int sig) {
  switch (phase.load()) {
    case Phase::startUp:
      cli::endProcess(128 + sig, false);
    case Phase::load:
      control.interrupt();
      break;
    case Phase::scripts:
      endInterrupted();
  }
}

scenario::TimePoint wallClockNow() {
  auto now = std::chrono::system_clock::now();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&secs, &local);
  return scenario::TimePoint{nanos, static_cast<std::int32_t>(local.tm_gmtoff), true};
}

template <class T>
T valueOrExit(Result<T> r) {
  if (!r) exitWith(r.error());
  return std::move(r).value();
}

void orExit(Result<void> r) {
  if (!r) exitWith(r.error());
}

}  // namespace

void exitWith(const Failure& failure) {
  switch (failure.kind) {
    case Failure::Kind::wrong:
      cli::Exit(failure.text);
    case Failure::Kind::usage:
      cli::ExitUsage(failure.text);
    case Failure::Kind::fatal:
      cli::Fail(failure.text);
  }
  cli::Fail(failure.text);
}

void runSequence(int argc, char** argv) {
  Process& proc = process();
  cli::Settings& s = proc.settings;

  // Start-up.
  cli::GetCPUCount();
  createScriptState();
  cli::parseCommandLine(argc, argv, s);
  cli::applyDebugOverrides(s);

  // Signals are taken from here, so that one that comes while the template is written still
  // removes the temporary file.
  if (!takeSignals(onSignal)) exitWith(Failure::fatal("cannot start a thread to take signals"));
  cli::atProcessEnd(scenario::removePendingTemporary);
  const std::uint64_t openFiles = raiseOpenFilesLimit();

  scenario::HARex cfg = valueOrExit(scenario::loadScenario(s.scenario));
  const load::Plan plan = valueOrExit(load::makePlan(cfg));

  auto made = load::Engine::make(
      plan,
      load::LoadSettings{.vusers = s.vusers,
                         .fadeIn = std::chrono::seconds(s.fadeInTime),
                         .period = std::chrono::seconds(s.period),
                         .readTimeout = std::chrono::seconds(s.readTimeout),
                         .writeTimeout = std::chrono::seconds(s.writeTimeout),
                         .debug = s.isDebug,
                         .shardIndex = s.shard.index,
                         .shardCount = s.shard.count,
                         .threads = cli::workerThreads(),
                         .checkThreads = cli::checkThreads()},
      load::LoadOutputs{
          .registry = proc.allResults,
          .offerSample = [&proc](double ms) { return proc.chResultsUI.offer(ms); },
          .onFatal = [](Failure f) { exitWith(f); },
          .traffic = &proc.throughput,
          .debugOut = s.isDebug ? stdout : nullptr,
      });
  if (!made) {
    Failure f = made.error();
    f.text += " (open files limit " + std::to_string(openFiles) + ")";
    exitWith(f);
  }
  load::Engine& engine = **made;

  cli::seedRandom(
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count()));
  proc.chResultsUI.setCapacity(dashboard::sampleCapacity(cfg.Log.Entries.size(), s.vusers));
  // The result registry, proc.allResults, starts empty.

  // From here a signal ends the run as an interruption, also while a script waits.
  phase = Phase::scripts;

  runIntro(cfg.Ex);
  const auto start = load::Engine::Clock::now();
  cfg.Ex.StartTime = wallClockNow();

  if (s.isDebug) {
    std::printf("kestrun ver. %s\n", kestrun::version);
    std::fflush(stdout);
    phase = Phase::load;
    engine.runHere(start);
    phase = Phase::scripts;
  } else {
    if (s.vusers < 1) cli::ExitUsage("no users");
    phase = Phase::load;
    // The dashboard shows on a terminal only; a pipe or a file gets the headless run.
    const bool screen = isatty(STDOUT_FILENO) == 1;
    proc.buffResultsUI.keepSamples(screen);
    if (!dashboard::startSampleReader(proc.chResultsUI, proc.buffResultsUI))
      exitWith(Failure::fatal("cannot start the sample reader: no thread could be started"));
    if (screen) {
      dashboard::useUtf8CharacterType();  // before the load's threads exist
      // The dashboard's event loop waits in the run control's place.
      control.onEnd([] {
        if (control.poll() == LoadEnd::interrupted) {
          dashboardStop.interrupt();
        } else {
          dashboardStop.stop();
        }
      });
    }
    orExit(engine.start(start, [] { control.loadDone(); }));
    if (screen) {
      const char* term = std::getenv("TERM");
      dashboard::DashboardSources sources{
          .cpuText = cli::GetCPUCount(),
          .title = cfg.Ex.Title,
          .vusers = s.vusers,
          .period = s.period,
          .critRespTime = s.critRespTime,
          .runningVusers = [&engine] { return engine.runningVusers(); },
          .logText = [&engine] { return engine.logUIText(); },
          .samples = &proc.buffResultsUI,
      };
      // Any exit while the screen is up puts the terminal back before its message.
      cli::setBeforeExit(&dashboard::restoreTerminalForExit);
      dashboard::DashboardRun shown = dashboard::runDashboard(
          sources, dashboardStop, {STDIN_FILENO, STDOUT_FILENO, term ? term : ""});
      cli::setBeforeExit(nullptr);
      if (shown.end == dashboard::DashboardRun::End::terminalError) cli::Fail(shown.error);
      if (shown.end == dashboard::DashboardRun::End::interrupted) endInterrupted();
    } else {
      // Without a dashboard the run waits for the scheduler's stop request or a signal.
      if (control.wait() == LoadEnd::interrupted) endInterrupted();
    }
    phase = Phase::scripts;
  }

  runOutro(cfg.Ex);
  if (!s.isDebug) {
    const auto elapsed = load::Engine::Clock::now() - start;
    // Every pass has registered by now, so the report reads the registry in place, under
    // its read lock, rather than from a copy (which would double its memory).
    auto results = proc.allResults.read();
    report::PrintResults(
        stdout, report::RunFacts{.ex = cfg.Ex,
                                 .vusers = s.vusers,
                                 .results = *results,
                                 .traffic = {proc.throughput.Read.load(std::memory_order_relaxed),
                                             proc.throughput.Write.load(std::memory_order_relaxed)},
                                 .elapsed = elapsed,
                                 .isPdf = s.isPdf});
  }
  cli::endProcess(0);
}

}  // namespace kestrun::run
