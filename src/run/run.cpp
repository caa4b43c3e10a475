// The run's start-up and phases: scenario, engine, scripts, the load in its mode, the report.
#include "run/run.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "base/random.h"
#include "base/replace_file.h"
#include "base/version.h"
#include "cli/cpu.h"
#include "cli/distributed.h"
#include "cli/options.h"
#include "dashboard/dashboard.h"
#include "dashboard/sample_feed.h"
#include "net/tuning.h"
#include "report/chart_folder.h"
#include "report/detail.h"
#include "report/html.h"
#include "report/junit.h"
#include "results/build.h"
#include "run/exits.h"
#include "run/limits.h"
#include "run/merge_mode.h"
#include "run/modules.h"
#include "run/verify.h"
#include "scenario/file_io.h"
#include "scenario/retarget.h"
#include "scenario/scenario.h"
#include "session/cookie_jar.h"
#include "session/correlate.h"
#include "session/data.h"
#include "text/ascii.h"
#include "text/date_time.h"
#include "text/quote.h"

namespace kestrun::run {
namespace {

scenario::TimePoint wallClockNow() {
  auto now = std::chrono::system_clock::now();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&secs, &local);
  return scenario::TimePoint{nanos, static_cast<std::int32_t>(local.tm_gmtoff), true};
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) return {};
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += text::hexDigit(digest[i] >> 4);
    out += text::hexDigit(digest[i]);
  }
  return out;
}

// A SHA-256 fed in pieces; an empty piece ends it with the lowercase hex digest.
session::Hasher sha256Pieces() {
  std::shared_ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (ctx) EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  return [ctx](std::string_view piece) -> std::string {
    if (!ctx) return {};
    if (!piece.empty()) {
      EVP_DigestUpdate(ctx.get(), piece.data(), piece.size());
      return {};
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) return {};
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
      out += text::hexDigit(digest[i] >> 4);
      out += text::hexDigit(digest[i]);
    }
    return out;
  };
}

// One line per data source after the report: how many of its rows the passes took.
void printDataUse(const std::vector<results::DataUse>& data) {
  for (const results::DataUse& d : data)
    std::printf("Data %s: %llu of %llu rows used by %llu passes\n", d.name.c_str(),
                static_cast<unsigned long long>(d.used), static_cast<unsigned long long>(d.rows),
                static_cast<unsigned long long>(d.taken));
  std::fflush(stdout);
}

std::vector<results::DataUse> dataUseOf(const session::DataSet* data) {
  std::vector<results::DataUse> out;
  if (data == nullptr) return out;
  for (const session::DataUsage& u : data->usage())
    out.push_back({.name = u.name,
                   .file = u.file,
                   .sha256 = u.sha256,
                   .mode = u.mode,
                   .rows = u.rows,
                   .taken = u.taken,
                   .used = u.used});
  return out;
}

std::int64_t unixMs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

void consoleReport(const report::RunFacts& facts) {
  report::PrintResults(stdout, facts, {}, [](std::FILE* out) -> report::WritePdf* {
    auto entry = moduleEntry(report::pdfModuleFile, report::pdfEntry);
    if (entry) return reinterpret_cast<report::WritePdf*>(*entry);
    // A PDF that cannot be saved, with the reason on standard error too.
    report::printPdfFailure(out, entry.error().text);
    std::fflush(out);
    std::fprintf(stderr, "kestrun: %s\n", entry.error().text.c_str());
    std::fflush(stderr);
    return nullptr;
  });
}

Result<void> scriptResult(const script::LuaOutcome& r) {
  switch (r.status) {
    case script::LuaStatus::ok:
      return {};
    case script::LuaStatus::noFile:
      return Failure::wrong("No Lua file found: " + text::escapeControls(r.file));
    case script::LuaStatus::loadFailed:
      return Failure::fatal(r.error);
    case script::LuaStatus::callFailed:
      return Failure::script(std::string(script::checkErrorMessage) + " " + r.error);
    case script::LuaStatus::wrongResult:
      return Failure::wrong("WRONG RESULT: " + text::escapeControls(r.result) + " expected " +
                            text::escapeControls(r.expected));
  }
  return Failure::fatal("unknown script outcome");
}

Run::Run(Process& proc, Reporter reporter) : proc_(proc), reporter_(std::move(reporter)) {}

void Run::main(int argc, char** argv) {
  Result<void> r = startUp(argc, argv);
  if (r) {
    for (Phase phase : phases())
      if (!(r = (this->*phase)())) break;
  }
  if (!r) {
    if (r.error().kind == Failure::Kind::interrupted) summarizeInterruption();
    exitWith(r.error());
  }
  endProcess(0);
}

std::vector<Run::Phase> Run::phases() const {
  const cli::Settings& s = proc_.settings;
  if (s.showVersion) return {&Run::printVersion};
  if (!s.correlate.empty()) return {&Run::correlate};
  if (!s.merge.empty()) return {&Run::mergeReport};
  if (s.plan) return {&Run::printPlan};
  if (s.isDebug) return {&Run::prepareLoad, &Run::intro, &Run::loadDebug, &Run::outro};
  // The dashboard shows on a terminal only; a pipe or a file gets the headless run.
  const Phase load = isatty(STDOUT_FILENO) == 1 ? &Run::loadDashboard : &Run::loadHeadless;
  return {&Run::prepareLoad, &Run::intro, load, &Run::outro, &Run::report, &Run::results};
}

void Run::onSignal(int sig) {
  switch (stage_.load()) {
    case Stage::startUp:
      endProcess(128 + sig, false);
    case Stage::load:
      // The debug load runs on the main thread, which nothing tells; and a second signal ends
      // a run whose interruption is held up.
      if (proc_.settings.isDebug || control_.poll() == LoadEnd::interrupted)
        exitWith(Failure::interrupted());
      control_.interrupt();
      break;
    case Stage::scripts:
      exitWith(Failure::interrupted());
  }
}

Result<void> Run::startUp(int argc, char** argv) {
  cli::Settings& s = proc_.settings;
  cli::GetCPUCount();
  atProcessEnd([this] { scripts_.reset(); }, false);
  setProgramName(argc > 0 ? argv[0] : "kestrun");
  if (auto r = cli::parseCommandLine(argc, argv, s); !r) return r;
  cli::applyDebugOverrides(s);
  thresholds_ = s.thresholds;
  // A file the results cannot go to is found now, before any request, not after the load.
  for (const auto& [option, path] :
       {std::pair{"-json", &s.json}, std::pair{"-html", &s.html}, std::pair{"-junit", &s.junit}}) {
    if (path->empty()) continue;
    if (auto r = checkWritable(*path); !r)
      return Failure::fatal(std::string(option) + " " + r.error().text);
  }
  if (auto r = startExporter(); !r) return r;

  // Signals are taken from here, so that one that comes while the template is written still
  // removes the temporary file.
  if (!takeSignals([this](int sig) { onSignal(sig); }))
    return Failure::fatal("cannot start a thread to take signals");
  atProcessEnd(removePendingTemporary);
  atProcessEnd(report::removeChartFolder);
  return {};
}

Result<void> Run::printVersion() {
  std::printf("kestrun %s\n", kestrun::version);
  return {};
}

Result<void> Run::correlate() {
  const cli::Settings& s = proc_.settings;
  if (s.correlate.starts_with("verify"))
    return verifyCorrelation(s, s.correlate == "verify,write", stdout);
  return session::correlateFile(s.scenario, s.correlate == "write", stdout);
}

Result<void> Run::readScenario(std::string* planText) {
  const cli::Settings& s = proc_.settings;
  auto cfg = scenario::loadScenario(s.scenario, [this](std::string_view bytes) {
    if (!proc_.settings.json.empty()) scenarioSha256_ = sha256Hex(bytes);
  });
  if (!cfg) return cfg.error();
  cfg_ = std::move(cfg).value();
  // Pointed where the host map says and cut to the entries that run, before anything else
  // sees an entry.
  auto retarget = scenario::Retarget::make(
      cfg_.Ex, {.hosts = s.hosts, .onlyMapped = s.onlyMapped, .thinkTime = s.thinkTime});
  if (!retarget) return retarget.error();
  if (auto r = readData(); !r) return r;
  auto replay = scenario::readReplayMode(cfg_.Ex, {.http = s.http, .concurrency = s.concurrency});
  if (!replay) return replay.error();
  if (planText != nullptr) {
    *planText = retarget->listing(cfg_, *replay);
    if (data_) *planText += session::dataListing(*data_);
  }
  std::vector<std::string> recordedUrls;
  const auto waits = retarget->apply(cfg_.Log, &recordedUrls);
  auto plan = load::makePlan(cfg_, waits, data_.get(), recordedUrls, *replay);
  if (!plan) return plan.error();
  plan_ = std::move(plan).value();
  for (const std::string& text : cfg_.Ex.Thresholds) {
    auto t = results::parseThreshold(text);
    if (!t) return Failure::fatal("scenario: " + t.error().text);
    thresholds_.push_back(std::move(*t));
  }
  for (const results::Threshold& t : thresholds_) {
    bool known = t.marker.empty();
    for (const auto& step : plan_.steps) known = known || step.entry->Marker == t.marker;
    if (!known)
      return Failure::fatal("threshold \"" + text::escapeControls(t.text) +
                            "\": no step carries the marker \"" + text::escapeControls(t.marker) +
                            "\"");
  }
  // A debug run judges nothing either way.
  setThresholdsGiven(!thresholds_.empty() && !s.isDebug);
  return {};
}

Result<void> Run::readData() {
  const cli::Settings& s = proc_.settings;
  auto sources = session::loadDataSources(cfg_.Ex.Data, s.dataFiles, s.scenario, sha256Pieces);
  if (!sources) return sources.error();
  if (sources->empty()) return {};
  data_ = std::make_unique<session::DataSet>(std::move(*sources), s.shard.index, s.shard.count);
  for (const session::DataSource& d : data_->sources())
    if (data_->ownRows(d) == 0)
      return Failure::fatal(d.file + ": " + std::to_string(d.table.rows()) +
                            " rows, none for shard " + std::to_string(s.shard.index) + " of " +
                            std::to_string(s.shard.count));
  return {};
}

Result<void> Run::printPlan() {
  // What a run would send, and nothing sent: no client, no script.
  std::string text;
  if (auto r = readScenario(&text); !r) return r;
  std::fwrite(text.data(), 1, text.size(), stdout);
  return {};
}

Result<void> Run::prepareLoad() {
  const cli::Settings& s = proc_.settings;
  const std::uint64_t openFiles = raiseOpenFilesLimit();
  giveLargeBlocksBack();
  if (auto r = readScenario(); !r) return r;
  // The per-pass samples grow with the run: kept for the charts and the summary only.
  proc_.allResults.keepSeries(s.isPdf || wantsResults());

  if (wantsResults()) {
    // The steps' own buckets only when they fit: a planned length, or ten minutes for
    // passes run once.
    const std::chrono::seconds planned =
        s.period >= std::chrono::seconds(1) ? s.period + s.fadeInTime : std::chrono::seconds(600);
    const std::int64_t intervals = planned / s.interval + 1;
    series_ = std::make_unique<results::SeriesStore>(
        std::chrono::nanoseconds(s.interval).count(), plan_.steps.size(),
        results::stepLatencyFits(plan_.steps.size(), intervals));
  }
  auto made = load::Engine::make(
      plan_,
      load::LoadSettings{.vusers = s.vusers,
                         .fadeIn = s.fadeInTime,
                         .period = s.period,
                         .readTimeout = s.readTimeout,
                         .writeTimeout = s.writeTimeout,
                         .debug = s.isDebug,
                         .shardIndex = s.shard.index,
                         .shardCount = s.shard.count,
                         // More threads than passes at once would only take memory.
                         .threads = static_cast<unsigned>(std::clamp<std::int64_t>(
                             cli::userCapacity(s), 1, cli::workerThreads())),
                         .checkThreads = cli::checkThreads(),
                         .rate = s.rate,
                         .maxVusers = s.maxVusers,
                         .sourceAddresses = s.sourceAddrs,
                         .tuning = net::tuningFromEnvironment()},
      load::LoadOutputs{
          .registry = proc_.allResults,
          .offerSample = [this](double ms) { return proc_.chResultsUI.offer(ms); },
          .offerSamples =
              [this](std::span<const double> ms) { return proc_.chResultsUI.offer(ms); },
          .onFatal = [](Failure f) { exitWith(f); },
          .debugOut = s.isDebug ? stdout : nullptr,
          .debugProtocol = s.isDebug && s.detail,
          .series = series_.get(),
      });
  if (!made) {
    Failure f = made.error();
    f.text += " (open files limit " + std::to_string(openFiles) + ")";
    return f;
  }
  engine_ = std::move(made).value();

  seedRandom(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count()));
  proc_.chResultsUI.setCapacity(
      dashboard::sampleCapacity(cfg_.Log.Entries.size(), cli::userCapacity(s)));
  // From here a signal ends the run as an interruption, also while a script waits.
  stage_ = Stage::scripts;
  return {};
}

Result<void> Run::runScript(const scenario::LuaInfo& info) {
  if (!info.Run) return {};
  // Made for the first script that runs: a run without scripts never loads the interpreter
  // or the scripts' HTTP library. The outro then sees what the intro left. The state draws
  // from this program's random source, which the load draws from too.
  if (!scripts_) {
    auto entry = moduleEntry(script::scriptsModuleFile, script::scriptsEntry);
    if (!entry) return entry.error();
    auto* make = reinterpret_cast<script::MakeScripts*>(*entry);
    scripts_.reset(make(script::RandomDraws{.below = &randBelow, .seed = &seedRandom}));
  }
  return scriptResult(scripts_->run(info, stdout));
}

// A sharded run signs in or cleans up once, in its first shard, unless told otherwise.
bool Run::runsScripts() const {
  const cli::Settings& s = proc_.settings;
  return s.shard.index == 0 || s.scriptsEverywhere;
}

Result<void> Run::intro() {
  return runsScripts() ? runScript(cfg_.Ex.Intro) : Result<void>{};
}

Result<void> Run::outro() {
  return runsScripts() ? runScript(cfg_.Ex.Outro) : Result<void>{};
}

void Run::waitForStart() {
  if (!proc_.settings.startAt) return;
  const auto at =
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(*proc_.settings.startAt);
  const auto late = std::chrono::system_clock::now() - at;
  if (late > std::chrono::milliseconds(0)) {
    std::fprintf(stderr, "kestrun: the start time %s has passed (%.1f s ago); starting now\n",
                 cli::formatStartTime(*proc_.settings.startAt).c_str(),
                 std::chrono::duration<double>(late).count());
    std::fflush(stderr);
    return;
  }
  // A signal meanwhile ends the run as an interruption, as during a script.
  std::this_thread::sleep_until(at);
}

void Run::markStart() {
  start_ = load::Engine::Clock::now();
  cfg_.Ex.StartTime = wallClockNow();
  if (!series_) return;
  const std::int64_t steadyNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(start_.time_since_epoch()).count();
  const std::int64_t wallNs = cfg_.Ex.StartTime.unixNanos;
  // Shards given one start time share its intervals, also when one of them starts late.
  std::int64_t originWall = wallNs;
  if (const auto at = proc_.settings.startAt) {
    const std::int64_t atNs = at->time_since_epoch().count();
    const std::int64_t every = series_->intervalNs();
    if (atNs <= wallNs) originWall = atNs + (wallNs - atNs) / every * every;
  }
  series_->start(steadyNs - (wallNs - originWall), originWall / 1'000'000);
  metricLabels_.run = text::formatUtc(originWall / 1'000'000'000, "%Y-%m-%dT%H:%M:%SZ");
  metricLabels_.shard =
      std::to_string(proc_.settings.shard.index) + "/" + std::to_string(proc_.settings.shard.count);
  for (const auto& step : plan_.steps)
    metricLabels_.steps.push_back({step.entry->Request.Method, step.entry->Marker});
}

Result<void> Run::loadDebug() {
  waitForStart();
  markStart();
  std::printf("kestrun ver. %s\n", kestrun::version);
  if (data_) std::fputs(session::dataListing(*data_).c_str(), stdout);
  std::fflush(stdout);
  stage_ = Stage::load;
  engine_->runHere(start_);
  stage_ = Stage::scripts;
  // Shown only to someone bisecting with the fast paths' switch: the debug output stays as
  // it always was otherwise.
  if (std::getenv(net::fastPathsVariable) != nullptr) {
    std::string line = "fast paths:";
    const net::PathCounts counts = engine_->pathCounts();
    net::forEachPathCount([&](const char* name, auto member) {
      line += ' ';
      line += name;
      line += '=';
      line += std::to_string(counts.*member);
    });
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
  return {};
}

// What the headless and the dashboard runs share: the load started on its own threads.
Result<void> Run::startLoad(bool screen) {
  waitForStart();
  markStart();
  if (proc_.settings.vusers < 1) return Failure::usage("no users");
  stage_ = Stage::load;
  proc_.buffResultsUI.keepSamples(screen);
  if (!dashboard::startSampleReader(proc_.chResultsUI, proc_.buffResultsUI))
    return Failure::fatal("cannot start the sample reader: no thread could be started");
  if (screen) {
    dashboard::useUtf8CharacterType();  // before the load's threads exist
    // The dashboard's event loop waits in the run control's place.
    control_.onEnd([this] {
      if (control_.poll() == LoadEnd::interrupted) {
        dashboardStop_.interrupt();
      } else {
        dashboardStop_.stop();
      }
    });
  }
  if (auto r = engine_->start(start_, [this] { control_.loadDone(); }); !r) return r;
  loadStarted_ = true;
  startProgress();
  startSampler();
  return {};
}

Result<void> Run::startExporter() {
  const std::string& url = proc_.settings.prometheus;
  // Only a load with its report has live metrics to send (not -merge, -plan or debug mode).
  const std::vector<Phase> phases = this->phases();
  if (url.empty() || std::find(phases.begin(), phases.end(), &Run::report) == phases.end())
    return {};
  auto entry = moduleEntry(prometheus::moduleFile, prometheus::moduleEntry);
  if (!entry) return entry.error();
  std::string error;
  exporter_.reset(reinterpret_cast<prometheus::MakeExporter*>(*entry)(url.c_str(), stderr, &error));
  if (!exporter_) return Failure::fatal("-prometheus " + url + ": " + error);
  return {};
}

void Run::pushMetrics() {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  exporter_->push(livePoints(series_->totals(), metricLabels_), now);
}

void Run::startSampler() {
  if (!series_) return;
  load::Engine& engine = *engine_;
  sampler_ = std::make_unique<SeriesSampler>(
      *series_, SamplerReads{.bytesRead = [&engine] { return engine.traffic().read; },
                             .bytesWritten = [&engine] { return engine.traffic().written; },
                             .users = [&engine] { return engine.runningVusers(); },
                             .afterSample =
                                 [this](bool) {
                                   if (exporter_) pushMetrics();
                                 }});
}

void Run::startProgress() {
  const auto every = progressInterval(proc_.settings.progress, isatty(STDOUT_FILENO) == 1,
                                      isatty(STDERR_FILENO) == 1);
  if (every.count() <= 0) return;
  load::Engine& engine = *engine_;
  progress_ = std::make_unique<ProgressLines>(stderr, every, [this, &engine] {
    const auto r = proc_.allResults.totals();
    return ProgressFigures{.runningUsers = engine.runningVusers(),
                           .requests = r.totals.Requests,
                           .failed = r.totals.StepBad,
                           .dropped = proc_.settings.rate > 0
                                          ? std::optional<std::uint64_t>(engine.dropped())
                                          : std::nullopt};
  });
}

Result<void> Run::loadHeadless() {
  if (auto r = startLoad(false); !r) return r;
  // Without a dashboard the run waits for the scheduler's stop request or a signal.
  if (control_.wait() == LoadEnd::interrupted) return Failure::interrupted();
  stage_ = Stage::scripts;
  return {};
}

Result<void> Run::loadDashboard() {
  if (auto r = startLoad(true); !r) return r;
  const char* term = std::getenv("TERM");
  load::Engine& engine = *engine_;
  dashboard::DashboardSources sources{
      .cpuText = cli::GetCPUCount(),
      .title = cfg_.Ex.Title,
      .vusers = cli::userCapacity(proc_.settings),
      .period = proc_.settings.period,
      .critRespTime = proc_.settings.critRespTime,
      .runningVusers = [&engine] { return engine.runningVusers(); },
      .logText = [&engine] { return engine.logUIText(); },
      .samples = &proc_.buffResultsUI,
  };
  // Any exit while the screen is up puts the terminal back before its message.
  setBeforeExit(&dashboard::restoreTerminalForExit);
  dashboard::DashboardRun shown = dashboard::runDashboard(
      sources, dashboardStop_, {STDIN_FILENO, STDOUT_FILENO, term ? term : ""});
  setBeforeExit(nullptr);
  if (shown.end == dashboard::DashboardRun::End::terminalError) return Failure::fatal(shown.error);
  if (shown.end == dashboard::DashboardRun::End::interrupted) return Failure::interrupted();
  stage_ = Stage::scripts;
  return {};
}

Result<void> Run::report() {
  if (progress_) progress_->stop();
  // The summary's histograms and the report's counters must cover the same passes: the
  // load's threads stop here, so no pass registers after the copy below.
  if (wantsResults()) engine_->halt();
  reportElapsed_ = load::Engine::Clock::now() - start_;
  // The console report, the PDF, its detail page and the files after it are one summary.
  results::Summary summary = summarize(false);
  const std::string detail = detailPage(&summary);
  reporter_(report::RunFacts{.ex = cfg_.Ex,
                             .vusers = cli::userCapacity(proc_.settings),
                             .summary = summary,
                             .isPdf = proc_.settings.isPdf,
                             .detailPage = detail});
  if (wantsResults()) summary_ = std::move(summary);
  printDataUse(dataUseOf(data_.get()));
  // Only when it happened: a server's cookies too large for a pass's jar.
  if (const std::uint64_t n = session::CookieJar::ignoredOverBytes(); n > 0) {
    std::printf("Cookies ignored: %llu (over a pass's jar of %zu KiB)\n",
                static_cast<unsigned long long>(n), session::CookieJar::maxBytes >> 10);
    std::fflush(stdout);
  }
  return {};
}

std::string Run::detailPage(const results::Summary* summary) const {
  const cli::Settings& s = proc_.settings;
  return summary != nullptr && s.detail && s.isPdf ? report::detailText(*summary) : "";
}

Result<void> Run::mergeReport() {
  const cli::Settings& s = proc_.settings;
  auto files = mergeFiles(s.merge);
  if (!files) return files.error();
  auto merged = readAndMerge(*files, s.mergePartial);
  if (!merged) return merged.error();
  const results::Summary& m = *merged;
  if (m.merged && m.merged->partial) {
    std::fprintf(stderr, "kestrun: merged %lld of %lld shards: the result is partial\n",
                 static_cast<long long>(m.merged->merged),
                 static_cast<long long>(m.merged->shards));
    std::fflush(stderr);
  }
  const scenario::EX ex = reportExOf(m);
  const std::string detail = detailPage(&m);
  reporter_(report::RunFacts{
      .ex = ex, .vusers = m.settings.users, .summary = m, .isPdf = s.isPdf, .detailPage = detail});
  printDataUse(m.data);
  // One verdict for the whole distributed run, as after a run.
  return judgeAndWrite(*merged);
}

bool Run::wantsResults() const {
  const cli::Settings& s = proc_.settings;
  return !s.json.empty() || !s.html.empty() || !s.junit.empty() || !s.prometheus.empty() ||
         s.detail || !thresholds_.empty();
}

results::Summary Run::summarize(bool interrupted) {
  const cli::Settings& s = proc_.settings;
  // In a timed run without other outputs a pass that began in the fade-in may still be
  // running (the load is not halted for the console report alone); it registers later, into
  // the registry and not into this copy, so it never waits on the charts and the PDF. What
  // the load threads hold is read only once they have stopped, when other outputs want it.
  const bool whole = wantsResults() && engine_ != nullptr;
  const results::RegistryData data = proc_.allResults.snapshot();
  std::optional<results::Recorder> recorded;
  if (whole) recorded.emplace(engine_->recorded());
  // The last sample, and with it the last push of the live metrics: every pass is in.
  if (sampler_) sampler_->stop();
  if (exporter_) {
    const std::size_t lost = exporter_->finish(std::chrono::seconds(5));
    if (lost > 0)
      std::fprintf(stderr, "kestrun: -prometheus %s: %zu pushes were not delivered\n",
                   s.prometheus.c_str(), lost);
    exporter_.reset();
  }
  std::optional<results::TimeSeries> timeline;
  if (series_) timeline = series_->snapshot();
  const load::Traffic traffic = engine_ ? engine_->traffic() : load::Traffic{};
  std::vector<results::StepInfo> steps;
  for (const auto& step : plan_.steps)
    steps.push_back({.method = step.entry->Request.Method,
                     .url = step.entry->Request.Url,
                     .marker = step.entry->Marker,
                     .recordedStatus = step.entry->Response.Status,
                     .rules = step.session ? session::rulesUsedBy(*step.entry, *step.session)
                                           : std::vector<std::string>{}});
  const auto elapsed = interrupted ? load::Engine::Clock::now() - start_ : reportElapsed_;
  const std::int64_t startMs = cfg_.Ex.StartTime.unixNanos / 1'000'000;
  results::Summary summary = results::buildSummary(results::SummaryInputs{
      .version = kestrun::version,
      .settings = {.users = s.vusers,
                   .testTimeSeconds = s.period.count(),
                   .fadeInSeconds = s.fadeInTime.count(),
                   .readTimeoutSeconds = s.readTimeout.count(),
                   .writeTimeoutSeconds = s.writeTimeout.count(),
                   .breakOnError = cfg_.Ex.Breakonerror,
                   .title = cfg_.Ex.Title,
                   .author = cfg_.Ex.Author,
                   .organization = cfg_.Ex.Organization,
                   .scenarioFile = s.scenario,
                   .scenarioSha256 = scenarioSha256_},
      .steps = std::move(steps),
      .registry = data,
      .recorded = recorded ? &*recorded : nullptr,
      .bytesRead = traffic.read,
      .bytesWritten = traffic.written,
      .elapsedSeconds = std::chrono::duration<double>(elapsed).count(),
      .startUnixMs = startMs,
      .endUnixMs = unixMs(std::chrono::system_clock::now()),
      .startSteadyNs =
          std::chrono::duration_cast<std::chrono::nanoseconds>(start_.time_since_epoch()).count(),
      .interrupted = interrupted,
      .timeline = timeline ? &*timeline : nullptr,
      .http1Origins = engine_ ? engine_->http1Origins() : std::vector<std::string>{}});
  if (s.shard.count > 1) summary.shard = results::ShardInfo{s.shard.index, s.shard.count, {}};
  summary.data = dataUseOf(data_.get());
  if (!whole) return summary;
  const net::PathCounts counts = engine_->pathCounts();
  net::forEachPathCount(
      [&](const char* name, auto member) { summary.diagnostics[name] = counts.*member; });
  if (plan_.usesHttp2()) {
    // Streams still open when the report is made were cut by the run's end.
    const net::Http2Counts h2 = engine_->http2Counts();
    summary.diagnostics["http2_connections"] = h2.connections;
    summary.diagnostics["http2_streams_open"] = h2.openStreams;
  }
  if (s.rate > 0)
    summary.open = results::OpenWorkload{.rate = s.rate,
                                         .maxUsers = s.maxVusers,
                                         .dropped = engine_->dropped(),
                                         .corrected = recorded->corrected()};
  return summary;
}

Result<void> Run::writeJson(const results::Summary& summary) {
  const std::string& path = proc_.settings.json;
  if (path.empty()) return {};
  return writeWhole(path, results::writeSummary(summary));
}

Result<void> Run::writeWhole(const std::string& path, std::string_view text) {
  // Whole or not at all: a reader never sees half a file, and a failed write or an
  // interruption leaves an earlier file as it was.
  auto written = replaceFile(path, text, IfMissing::create);
  if (!written) return Failure::fatal(written.error().text);
  return {};
}

Result<void> Run::writeHtml(const results::Summary& summary) {
  const std::string& path = proc_.settings.html;
  if (path.empty()) return {};
  return writeWhole(path, report::htmlReport(summary));
}

Result<void> Run::writeJunit(const results::Summary& summary) {
  const std::string& path = proc_.settings.junit;
  if (path.empty()) return {};
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return writeWhole(path, report::junitText(summary, host));
}

void Run::summarizeInterruption() {
  if (!loadStarted_ || (proc_.settings.json.empty() && proc_.settings.html.empty())) return;
  // Progress lines held up by a full pipe must not hold up the interruption.
  if (progress_) progress_->stop(std::chrono::milliseconds(300));
  engine_->halt();
  const results::Summary summary = summarize(true);
  for (auto write : {&Run::writeJson, &Run::writeHtml})
    if (auto r = (this->*write)(summary); !r)
      std::fprintf(stderr, "kestrun: %s\n", r.error().text.c_str());
}

Result<void> Run::results() {
  // The report phase made it, when results are wanted.
  if (!summary_) return {};
  return judgeAndWrite(std::move(*summary_));
}

Result<void> Run::judgeAndWrite(results::Summary summary) {
  if (proc_.settings.detail) report::printDetail(stdout, summary);
  bool failed = false;
  for (const results::Threshold& t : thresholds_) {
    results::ThresholdVerdict v = results::evaluate(t, summary);
    failed = failed || !v.passed;
    std::printf("%s\n", results::verdictLine(v).c_str());
    summary.thresholds.push_back(std::move(v));
  }
  std::fflush(stdout);
  if (auto r = writeJson(summary); !r) return r;
  if (auto r = writeHtml(summary); !r) return r;
  if (auto r = writeJunit(summary); !r) return r;
  if (failed) return Failure::threshold({});
  return {};
}

}  // namespace kestrun::run
