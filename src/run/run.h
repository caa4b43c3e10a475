// The run: the only code on the main thread.
// run is the top of the program: it wires the folders below together and is the only place that
// ends the process. Start-up reads the command line; then a list of phases, chosen by the settings,
// runs in order until one fails: the scenario and its engine, the intro script, the load in one of
// its modes (debug, headless, dashboard), the outro script, the report. A new mode is a new phase
// list; a new step a new entry in it.
// May use: base, cli, dashboard, load, net, prometheus, report, results, scenario, script, session,
// text.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "dashboard/event_loop.h"
#include "load/load.h"
#include "load/plan.h"
#include "prometheus/exporter.h"
#include "report/report.h"
#include "results/summary.h"
#include "results/thresholds.h"
#include "run/live_metrics.h"
#include "run/process.h"
#include "run/progress.h"
#include "run/run_control.h"
#include "run/series_sampler.h"
#include "scenario/model.h"
#include "script/module.h"
#include "session/data.h"

namespace kestrun::run {

// Writes the end-of-run report (the console summary and, on request, the PDF).
using Reporter = std::function<void(const report::RunFacts&)>;
// The report on standard output, the charts and the PDF made by the PDF module.
void consoleReport(const report::RunFacts& facts);

class Run {
 public:
  explicit Run(Process& proc, Reporter reporter = consoleReport);

  // Runs start-up and the phases and ends the process: status 0, or the first failure's exit.
  [[noreturn]] void main(int argc, char** argv);

  // The phases, public for the tests; each hands back the failure that ends the run.
  Result<void> startUp(int argc, char** argv);
  Result<void> printVersion();
  Result<void> printPlan();  // -plan: the plan on standard output, nothing sent
  Result<void> prepareLoad();
  Result<void> intro();
  Result<void> loadDebug();
  Result<void> loadHeadless();
  Result<void> loadDashboard();
  Result<void> outro();
  Result<void> report();
  // Instead of a run: the shards' summaries merged and reported on as after a run.
  Result<void> mergeReport();
  // -correlate: the recording's carried values, shown or written (nothing is sent), or
  // verified against the mapped test environment.
  Result<void> correlate();
  // The results beyond the report, when asked for: the detail table, the thresholds'
  // verdicts (a failed one ends with status 3) and the JSON summary.
  Result<void> results();
  // The detail table, the thresholds' verdicts and the JSON file of a summary.
  Result<void> judgeAndWrite(results::Summary summary);

 private:
  using Phase = Result<void> (Run::*)();
  std::vector<Phase> phases() const;

  // What a signal does depends on where the run is: during start-up it ends the process as
  // the signal would, once the shutdown list has removed what start-up was writing; while a
  // script runs (it may wait on a server that never answers) it ends the process as an
  // interruption; during the load it ends the load as one, and the process at once in debug
  // mode (the load runs on the main thread) or when the load's interruption is held up.
  enum class Stage { startUp, scripts, load };
  void onSignal(int sig);

  bool runsScripts() const;
  // Waits for -start-at, if given; a time already past only earns a warning.
  void waitForStart();
  // Loads the scenario and makes its plan; the plan's listing goes to planText when given.
  Result<void> readScenario(std::string* planText = nullptr);
  // The scenario's data sources, with the files -data gives.
  Result<void> readData();
  void markStart();
  Result<void> startLoad(bool screen);
  Result<void> runScript(const scenario::LuaInfo& info);
  bool wantsResults() const;
  results::Summary summarize(bool interrupted);
  // The PDF's page of per-step detail, when both -detail and -pdf are given.
  std::string detailPage(const results::Summary* summary) const;
  Result<void> writeJson(const results::Summary& summary);
  Result<void> writeJunit(const results::Summary& summary);
  Result<void> writeHtml(const results::Summary& summary);
  static Result<void> writeWhole(const std::string& path, std::string_view text);
  // An interrupted load still leaves its JSON summary and HTML page of the passes that
  // finished.
  void summarizeInterruption();
  void startProgress();
  void startSampler();
  Result<void> startExporter();
  void pushMetrics();

  Process& proc_;
  Reporter reporter_;
  std::atomic<Stage> stage_{Stage::startUp};
  RunControl control_;
  // Stops the dashboard's loop; told by the run control from whichever thread ends the load.
  dashboard::LoopStop dashboardStop_;
  // The script state with its "http" module, made by the scripts' module when the first script
  // runs and closed at a normal end only: an exit or an interruption may come while a script
  // runs in it.
  std::unique_ptr<script::Scripts> scripts_;
  scenario::HARex cfg_;
  std::unique_ptr<session::DataSet> data_;  // null without data sources; outlives the plan
  load::Plan plan_;
  std::unique_ptr<load::Engine> engine_;
  load::Engine::Clock::time_point start_{};
  std::vector<results::Threshold> thresholds_;  // the command line's, then the scenario's
  std::string scenarioSha256_;
  std::chrono::nanoseconds reportElapsed_{};
  std::optional<results::Summary> summary_;  // made by the report phase when results are wanted
  bool loadStarted_ = false;
  std::unique_ptr<ProgressLines> progress_;
  // The results per interval, when results are wanted, and their sampler during the load.
  std::unique_ptr<results::SeriesStore> series_;
  std::unique_ptr<SeriesSampler> sampler_;
  // -prometheus: made by its module at start-up, fed by the sampler.
  std::unique_ptr<prometheus::Exporter> exporter_;
  MetricLabels metricLabels_;
};

// The failure a script's outcome ends the run with, if any.
Result<void> scriptResult(const script::LuaOutcome& outcome);

}  // namespace kestrun::run
