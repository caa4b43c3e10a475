// Start-up and the run sequence.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>
#include <variant>

#include "cli/cpu.h"
#include "cli/exits.h"
#include "cli/options.h"
#include "cli/random.h"
#include "cli/settings.h"
#include "dashboard/sample_feed.h"
#include "load/load.h"
#include "scenario/scenario.h"

namespace {
using namespace kestrun;

// Scripting hooks: the Lua state with its "http" module, and the intro and outro scripts,
// plug in here once the scripting subsystem exists.
void createScriptState() {}
void runIntro(const scenario::EX&) {}
void runOutro(const scenario::EX&) {}

// How a load without a dashboard ends: the scheduler's stop request, or SIGINT/SIGTERM.
class RunEnd {
 public:
  void stop(bool interrupted) {
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      ended_ = true;
      interrupted_ = interrupted;
    }
    cv_.notify_all();
  }
  // True when the run was interrupted.
  bool wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return ended_; });
    return interrupted_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
  bool interrupted_ = false;
};

RunEnd runEnd;

// Blocks SIGINT and SIGTERM in every thread created from now on and turns them into an
// interruption of the run, taken by one thread of its own.
void interruptOnSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    runEnd.stop(true);
  }).detach();
}

scenario::TimePoint wallClockNow() {
  auto now = std::chrono::system_clock::now();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&secs, &local);
  return scenario::TimePoint{nanos, static_cast<std::int32_t>(local.tm_gmtoff), true};
}

// Ends the process with status 0. Passes that are still running end with it.
[[noreturn]] void endRun() {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  cli::GetCPUCount();
  createScriptState();
  cli::parseCommandLine(argc, argv);
  cli::applyDebugOverrides(cli::settings);
  const cli::Settings& s = cli::settings;

  scenario::InsertEx(s.scenario);
  scenario::HARex cfg = scenario::ScenarioConfiguration();
  auto planned = load::makePlan(cfg);
  if (const auto* err = std::get_if<load::PlanError>(&planned)) {
    cli::Exit("Wrong scenario ", err->text());
  }
  const load::Plan& plan = std::get<load::Plan>(planned);

  load::LoadSettings loadSettings{
      s.vusers,  s.fadeInTime,        s.period, s.readTimeout, s.writeTimeout,
      s.isDebug, cli::workerThreads()};
  load::Engine engine(
      plan, loadSettings, [](double ms) { return dashboard::chResultsUI.offer(ms); },
      load::allResults, s.isDebug ? stdout : nullptr);

  cli::seedRandom(
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count()));
  dashboard::chResultsUI.setCapacity(dashboard::sampleCapacity(cfg.Log.Entries.size(), s.vusers));
  // The result registry, load::allResults, starts empty.

  runIntro(cfg.Ex);
  const auto start = load::Engine::Clock::now();
  cfg.Ex.StartTime = wallClockNow();

  if (s.isDebug) {
    std::printf("kestrun ver. %s\n", cli::version);
    std::fflush(stdout);
    engine.runHere(start);
  } else {
    if (s.vusers < 1) cli::ExitUsage("no users");
    // Without a dashboard the run waits for the scheduler's stop request; the dashboard's
    // event loop takes this place when standard output is a terminal.
    interruptOnSignals();
    dashboard::buffResultsUI.keepSamples(false);
    dashboard::startSampleReader();
    engine.start(start, [] { runEnd.stop(false); });
    if (runEnd.wait()) {
      std::printf("INTERRUPTED\n");
      endRun();
    }
  }

  runOutro(cfg.Ex);
  // Results: the aggregation and the reports plug in here, outside debug mode.
  endRun();
}
