// The engine: the load threads with their loops, clients and recorders, and the scheduler.
#include "load/load.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/memory_budget.h"
#include "load/check_pool.h"
#include "load/exception_text.h"
#include "load/group.h"
#include "load/open_scheduler.h"
#include "load/paced_loop.h"
#include "load/scheduler.h"
#include "load/step.h"
#include "net/client.h"
#include "net/exchange_pool.h"

namespace kestrun::load {
namespace asio = boost::asio;

namespace {
// A check may take as long as a read. A time-out too large for the clock means none.
std::chrono::nanoseconds checkLimit(std::chrono::seconds readTimeout) {
  // Nanoseconds in 64 bits hold about 9.2 billion seconds. Half of that converts without overflow
  // and leaves room to add the limit to a clock reading.
  constexpr auto most =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()) / 2;
  // The zero duration returned here is what CheckPool::check takes as no limit.
  if (readTimeout <= std::chrono::seconds(0) || readTimeout > most) return {};
  return readTimeout;
}

// Connections per server: one for each pass that may run at once, or as many as a browser
// opens when a page's requests go out together.
std::int64_t connectionsPerServer(const LoadSettings& s, const Plan& plan) {
  const std::int64_t passes = s.rate > 0 ? s.maxVusers : s.vusers;
  return plan.replay.recordedConcurrency ? passes * static_cast<std::int64_t>(connectionsPerOrigin)
                                         : passes;
}

// The recorder of the thread running load handlers; none on other threads.
thread_local results::Recorder* threadRecorder = nullptr;

// Samples a load thread gathers before it offers them under the queue's lock.
constexpr std::size_t sampleBatch = 64;

// Names come in step order, and a marker used by two steps appears twice. The per-thread recorders
// and the total in recorded() are both built from this list, so they agree on it.
std::vector<std::string> markerNames(const Plan& plan) {
  std::vector<std::string> names;
  for (const auto& step : plan.steps)
    if (!step.entry->Marker.empty()) names.push_back(step.entry->Marker);
  return names;
}
}  // namespace

// One load thread's own: its event loop and all that its users touch per request.
struct LoadThread {
  LoadThread(std::size_t steps, const std::vector<std::string>& markers)
      : recorder(steps, markers) {}

  // Run by this thread alone, and its sockets used by it alone: the reactor takes no lock per
  // operation (the scheduler keeps its own for work posted from other threads).
  asio::io_context ioc{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  net::Throughput traffic;  // this thread's connections count here
  std::optional<net::Client> client;
  net::ExchangePool exchanges{true};
  std::optional<StepEnv> env;
  results::Recorder recorder;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<double> samples;  // gathered, not offered yet
};

// The load thread running handlers, when its samples are gathered; none on other threads.
thread_local LoadThread* gathering = nullptr;

struct Engine::Impl {
  const Plan& plan;
  LoadSettings settings;
  LoadOutputs outputs;
  MemoryBudget bodies;  // outlives every response that holds a share of it
  // Declared before everything that holds their executors, which goes first.
  std::vector<std::unique_ptr<LoadThread>> loops;
  CheckPool checks;
  // The closed model's, or the open one's with a rate; made when the load starts.
  std::unique_ptr<PassScheduler> scheduler;
  std::function<void()> onLoadDone;
  std::vector<std::thread> workers;
  std::atomic<std::uint64_t> naps{0};  // taken by the workers that have returned

  std::mutex doneMu;
  std::condition_variable doneCv;
  bool done = false;  // guarded by doneMu
  // Guarded by doneMu. Workers wait for it: until then their threads' clients may be remade
  // for fewer threads than were asked for.
  bool go = false;

  Impl(const Plan& p, LoadSettings s, LoadOutputs out)
      : plan(p),
        settings(s),
        outputs(std::move(out)),
        bodies(s.bodyMemory > 0 ? s.bodyMemory : defaultMemoryBudget()),
        checks(s.checkThreads, s.checkMemory > 0 ? s.checkMemory : defaultMemoryBudget()) {
    const std::size_t n = loopCount();
    const auto markers = markerNames(plan);
    for (std::size_t i = 0; i < n; ++i) {
      try {
        loops.push_back(std::make_unique<LoadThread>(plan.steps.size(), markers));
        if (outputs.series != nullptr) loops.back()->recorder.recordSeries(*outputs.series);
        connect(loops.size());
      } catch (const std::system_error&) {
        // Out of descriptors for one more event loop: the ones made carry the load.
        if (i == 0) throw;
        connect(i);
        break;
      }
    }
  }

  // Threads worth running: more than the passes that may run at once would only take memory,
  // and their event loops' own descriptors (3 each) take at most a sixteenth of the limit.
  std::size_t loopCount() const {
    if (settings.debug) return 1;
    std::int64_t most = std::max(1u, settings.threads);
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
      most = std::min<std::int64_t>(most, static_cast<std::int64_t>(files.rlim_cur / 48));
    const std::int64_t passes = settings.rate > 0 ? settings.maxVusers
                                                  : shardUsers({.vusers = settings.vusers,
                                                                .shardIndex = settings.shardIndex,
                                                                .shardCount = settings.shardCount});
    return static_cast<std::size_t>(
        std::clamp<std::int64_t>(passes, 1, std::max<std::int64_t>(1, most)));
  }

  // Gives the first `n` threads their clients, each with its share of the connections per
  // server: its share of the users never needs more. The rest are dropped.
  void connect(std::size_t n) {
    loops.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      LoadThread& t = *loops[i];
      t.env.reset();
      t.client.emplace(
          t.ioc.get_executor(),
          net::ClientSettings{
              .readTimeout = settings.readTimeout,
              .writeTimeout = settings.writeTimeout,
              .maxConnsPerHost = threadShare(connectionsPerServer(settings, plan), i, n),
              .counters = &t.traffic,
              .bodyBudget = &bodies,
              .sourceAddresses = settings.sourceAddresses,
              .oneThread = true,
              .http2Cleartext = plan.replay.http == scenario::HttpMode::cleartext,
              .tuning = settings.tuning});
      std::function<bool(double)> offer = outputs.offerSample;
      if (outputs.offerSamples && !settings.debug) {
        t.samples.reserve(sampleBatch);
        offer = [this, &t](double ms) {
          t.samples.push_back(ms);
          return t.samples.size() < sampleBatch || offerGathered(t);
        };
      }
      t.env.emplace(StepEnv{.client = *t.client,
                            .exchanges = t.exchanges,
                            .offerSample = std::move(offer),
                            .debugOut = outputs.debugOut,
                            .onFatal = outputs.onFatal,
                            .checks = settings.checkThreads > 0 ? &checks : nullptr,
                            .checkLimit = checkLimit(settings.readTimeout),
                            .debugProtocol = outputs.debugProtocol});
    }
  }

  // False when the queue had no room for them.
  bool offerGathered(LoadThread& t) {
    if (t.samples.empty()) return true;
    const bool taken = outputs.offerSamples(t.samples);
    t.samples.clear();
    return taken;
  }

  // What a step does when the queue is full, for samples offered while no step waits on them.
  void offerGatheredOrFail(LoadThread& t) {
    if (!offerGathered(t) && outputs.onFatal)
      outputs.onFatal(Failure::wrong(std::string(sampleQueueFull)));
  }

  // The scheduler of the model, dealing users to the first `n` threads.
  void makeScheduler(std::size_t n) {
    if (loops.size() != n) connect(n);
    std::vector<asio::any_io_executor> executors;
    for (std::size_t i = 0; i < n; ++i) executors.push_back(loops[i]->ioc.get_executor());
    auto loadDone = [this] {
      if (onLoadDone) onLoadDone();
    };
    StepRunner runStep = [this](std::size_t i, ScenarioResult& r, PassState& pass) {
      return sendStep(*loops[pass.thread]->env, plan.steps[i], *plan.cfg, r, &pass, i);
    };
    ThinkTime think = [this](std::size_t i) { return thinkTime(plan.steps[i]); };
    const auto configure = [this](PassRunner& passes) {
      passes.setUserConnections(plan.usesHttp2());
      if (plan.groupStarts.size() < plan.steps.size())
        passes.setGroups(plan.groupStarts, [this](std::size_t first, std::size_t end,
                                                  ScenarioResult& r, PassState& pass) {
          return sendGroup(*loops[pass.thread]->env, plan, first, end, r, pass);
        });
    };
    PassSink sink = [this](const ScenarioResult& r) {
      if (threadRecorder != nullptr) threadRecorder->addPass(r);
      // The pass's samples are in the queue before the load can be seen to end.
      if (gathering != nullptr) offerGatheredOrFail(*gathering);
    };
    PassStart passStart;
    if (plan.session && plan.session->data != nullptr)
      passStart = [this](std::int64_t user, PassState& state) { return takeRows(user, state); };
    const LoadSettings& s = settings;
    if (s.rate > 0)
      scheduler = std::make_unique<OpenScheduler>(
          std::move(executors),
          OpenSettings{
              .rate = s.rate, .maxVusers = s.maxVusers, .fadeInTime = s.fadeIn, .period = s.period},
          plan.steps.size(), plan.cfg->Ex.Breakonerror, std::move(runStep), outputs.registry,
          loadDone, outputs.onFatal);
    else
      scheduler = std::make_unique<Scheduler>(std::move(executors),
                                              SchedulerSettings{.vusers = s.vusers,
                                                                .fadeInTime = s.fadeIn,
                                                                .period = s.period,
                                                                .debug = s.debug,
                                                                .shardIndex = s.shardIndex,
                                                                .shardCount = s.shardCount},
                                              plan.steps.size(), plan.cfg->Ex.Breakonerror,
                                              std::move(runStep), outputs.registry, loadDone,
                                              outputs.onFatal);
    scheduler->setPassSink(std::move(sink));
    scheduler->setThinkTime(std::move(think));
    scheduler->setPassStart(std::move(passStart));
    configure(scheduler->passRunner());
  }

  // The pass's rows of the data sources, in the pass's session from its start.
  bool takeRows(std::int64_t user, PassState& state) {
    const session::SessionPlan& sp = *plan.session;
    auto pass = std::make_unique<session::Pass>();
    pass->values.resize(sp.names.size());
    if (!sp.data->pick(user, pass->rows)) return false;
    if (outputs.debugOut != nullptr) {
      std::string line;
      for (std::size_t i = 0; i < pass->rows.size(); ++i)
        line += "data " + sp.data->sources()[i].name + ": row " +
                std::to_string(pass->rows[i] + std::size_t{1}) + "\n";
      std::fwrite(line.data(), 1, line.size(), outputs.debugOut);
      std::fflush(outputs.debugOut);
    }
    state.session = std::move(pass);
    return true;
  }

  void runWorker(std::size_t i) {
    {
      std::unique_lock lock(doneMu);
      doneCv.wait(lock, [this] { return go; });
    }
    LoadThread& t = *loops[i];
    threadRecorder = &t.recorder;
    gathering = &t;
    const net::Tuning& tuning = settings.tuning;
    // Without naps the loop waits in the kernel as io_context::run does.
    const auto busy = [&t, &tuning, pace = ResponsePace(tuning.nap, tuning.paceWindow)]() mutable {
      return tuning.naps && t.client->sendsInFlight() >= tuning.busyInFlight &&
             pace.judge(t.client->sendsEnded(), [] { return ResponsePace::Clock::now(); });
    };
    naps.fetch_add(runPaced(t.ioc, busy, tuning.nap, [this, &t] { offerGatheredOrFail(t); }),
                   std::memory_order_relaxed);
    offerGatheredOrFail(t);
    gathering = nullptr;
    threadRecorder = nullptr;
  }

  void spawnLoad(Clock::time_point start) {
    asio::co_spawn(loops[0]->ioc, scheduler->run(start), [this](std::exception_ptr e) {
      reportException(outputs.onFatal, "load failed", e);
      {
        std::lock_guard lock(doneMu);
        done = true;
      }
      doneCv.notify_all();
    });
  }
};

Engine::Engine(const Plan& plan, LoadSettings settings, LoadOutputs outputs)
    : impl_(std::make_unique<Impl>(plan, settings, std::move(outputs))) {}

Result<std::unique_ptr<Engine>> Engine::make(const Plan& plan, LoadSettings settings,
                                             LoadOutputs outputs) {
  try {
    return std::make_unique<Engine>(plan, settings, std::move(outputs));
  } catch (const boost::system::system_error& e) {
    // Asio throws when it cannot create its reactor (no file descriptor left, say).
    return Failure::fatal("cannot start the load: " + e.code().message());
  } catch (const std::exception& e) {
    return Failure::fatal(std::string("cannot start the load: ") + e.what());
  }
}

Engine::~Engine() {
  join();
}

void Engine::runHere(Clock::time_point start) {
  impl_->makeScheduler(1);
  impl_->spawnLoad(start);
  LoadThread& t = *impl_->loops[0];
  results::Recorder* outer = std::exchange(threadRecorder, &t.recorder);
  LoadThread* outerGathering = std::exchange(gathering, &t);
  // The client's upkeep keeps the context busy, so run until the load itself has returned.
  while (true) {
    {
      std::lock_guard lock(impl_->doneMu);
      if (impl_->done) break;
    }
    if (t.ioc.run_one() == 0) break;
  }
  impl_->offerGatheredOrFail(t);
  gathering = outerGathering;
  threadRecorder = outer;
}

Result<void> Engine::start(Clock::time_point start, std::function<void()> onLoadDone) {
  impl_->onLoadDone = std::move(onLoadDone);
  const std::size_t n = impl_->loops.size();
  std::string refusal;
  try {
    impl_->workers.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      LoadThread& t = *impl_->loops[i];
      t.work.emplace(t.ioc.get_executor());
      try {
        impl_->workers.emplace_back([this, i] { impl_->runWorker(i); });
      } catch (...) {
        t.work.reset();
        throw;
      }
    }
  } catch (const std::system_error& e) {
    // The machine starts no more threads: the ones that did start carry the load.
    refusal = e.what();
  }
  if (impl_->workers.empty()) return Failure::fatal("cannot start the load: " + refusal);
  impl_->makeScheduler(impl_->workers.size());
  impl_->spawnLoad(start);
  {
    std::lock_guard lock(impl_->doneMu);
    impl_->go = true;
  }
  impl_->doneCv.notify_all();
  return {};
}

std::size_t Engine::workerCount() const {
  return impl_->workers.size();
}

void Engine::join() {
  if (impl_->workers.empty()) return;
  {
    std::unique_lock lock(impl_->doneMu);
    // The predicate covers a load that ended before this wait began.
    impl_->doneCv.wait(lock, [this] { return impl_->done; });
  }
  stopWorkers();
}

void Engine::halt() {
  if (impl_->workers.empty()) return;
  stopWorkers();
}

void Engine::stopWorkers() {
  for (auto& t : impl_->loops) {
    t->work.reset();
    t->ioc.stop();
  }
  for (auto& w : impl_->workers) w.join();
  impl_->workers.clear();
  // Each client is its thread's: closed once the thread has returned.
  for (auto& t : impl_->loops) t->client->stop();
}

results::Recorder Engine::recorded() const {
  results::Recorder all(impl_->plan.steps.size(), markerNames(impl_->plan));
  for (const auto& t : impl_->loops) {
    t->recorder.flushSeries();
    all.add(t->recorder);
  }
  return all;
}

Traffic Engine::traffic() const {
  Traffic sum;
  for (const auto& t : impl_->loops) {
    sum.read += t->traffic.Read.load(std::memory_order_relaxed);
    sum.written += t->traffic.Write.load(std::memory_order_relaxed);
  }
  return sum;
}

std::int64_t Engine::runningVusers() const {
  return impl_->scheduler ? impl_->scheduler->runningVusers() : 0;
}
std::string Engine::logUIText() const {
  return impl_->scheduler ? impl_->scheduler->logUIText() : std::string();
}
std::vector<std::string> Engine::http1Origins() const {
  // Each thread's in the order met, each origin once.
  std::vector<std::string> origins;
  for (const auto& t : impl_->loops)
    for (std::string& o : t->client->http1Origins())
      if (std::find(origins.begin(), origins.end(), o) == origins.end())
        origins.push_back(std::move(o));
  return origins;
}
net::Http2Counts Engine::http2Counts() const {
  net::Http2Counts counts;
  for (const auto& t : impl_->loops) counts += t->client->http2Counts();
  return counts;
}
net::PathCounts Engine::pathCounts() const {
  net::PathCounts counts;
  for (const auto& t : impl_->loops) counts += t->client->pathCounts();
  counts.naps = impl_->naps.load(std::memory_order_relaxed);
  return counts;
}
std::uint64_t Engine::dropped() const {
  return impl_->scheduler ? impl_->scheduler->dropped() : 0;
}

}  // namespace kestrun::load
