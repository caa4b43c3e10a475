#include "run/sequence.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "base/version.h"
#include "cli/cpu.h"
#include "cli/exits.h"
#include "cli/options.h"
#include "cli/random.h"
#include "dashboard/sample_feed.h"
#include "load/load.h"
#include "run/limits.h"
#include "run/process.h"
#include "run/run_control.h"
#include "scenario/file_io.h"
#include "scenario/scenario.h"

namespace kestrun::run {
namespace {

// Scripting hooks: the Lua state with its "http" module, and the intro and outro scripts.
void createScriptState() {}
void runIntro(const scenario::EX&) {}
void runOutro(const scenario::EX&) {}

// What a signal does depends on where the run is: during start-up it ends the process as the
// signal would, once the shutdown list has removed what start-up was writing; while a script
// runs (it may wait on a server that never answers) it ends the process as an interruption;
// during the load it ends the load as one.
enum class Phase { startUp, scripts, load };
std::atomic<Phase> phase{Phase::startUp};
RunControl control;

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
    // Without a dashboard the run waits for the scheduler's stop request; the dashboard's
    // event loop takes this place when standard output is a terminal.
    proc.buffResultsUI.keepSamples(false);
    if (!dashboard::startSampleReader(proc.chResultsUI, proc.buffResultsUI))
      exitWith(Failure::fatal("cannot start the sample reader: no thread could be started"));
    orExit(engine.start(start, [] { control.loadDone(); }));
    if (control.wait() == LoadEnd::interrupted) endInterrupted();
    phase = Phase::scripts;
  }

  runOutro(cfg.Ex);
  // Results: the aggregation and the reports plug in here, outside debug mode.
  cli::endProcess(0);
}

}  // namespace kestrun::run
