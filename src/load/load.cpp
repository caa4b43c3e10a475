#include "load/load.h"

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
  constexpr auto most =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()) / 2;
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

std::vector<std::string> markerNames(const Plan& plan) {
  std::vector<std::string> names;
  for (const auto& step : plan.steps)
    if (!step.entry->Marker.empty()) names.push_back(step.entry->Marker);
  return names;
}
}  // namespace

struct Engine::Impl {
  const Plan& plan;
  LoadSettings settings;
  std::function<void(Failure)> onFatal;
  MemoryBudget bodies;  // outlives every response that holds a share of it
  asio::io_context ioc;
  net::Client client;
  net::ExchangePool exchanges;
  CheckPool checks;
  StepEnv env;
  std::optional<Scheduler> scheduler;          // the closed model
  std::optional<OpenScheduler> openScheduler;  // the open one, with a rate
  std::function<void()> stopDashboard;
  std::vector<std::thread> workers;
  // One per worker thread, the last for the thread of runHere.
  std::vector<std::unique_ptr<results::Recorder>> recorders;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::atomic<std::uint64_t> naps{0};  // taken by the workers that have returned

  std::mutex doneMu;
  std::condition_variable doneCv;
  bool done = false;  // guarded by doneMu

  Impl(const Plan& p, LoadSettings s, LoadOutputs out)
      : plan(p),
        settings(s),
        onFatal(out.onFatal),
        bodies(s.bodyMemory > 0 ? s.bodyMemory : defaultMemoryBudget()),
        ioc(s.debug ? 1 : static_cast<int>(std::max(1u, s.threads))),
        client(ioc.get_executor(),
               net::ClientSettings{.readTimeoutSeconds = s.readTimeout.count(),
                                   .writeTimeoutSeconds = s.writeTimeout.count(),
                                   .maxConnsPerHost = connectionsPerServer(s, p),
                                   .counters = out.traffic,
                                   .bodyBudget = &bodies,
                                   .sourceAddresses = s.sourceAddresses,
                                   .http2Cleartext = p.replay.http == scenario::HttpMode::cleartext,
                                   .tuning = s.tuning}),
        checks(s.checkThreads, s.checkMemory > 0 ? s.checkMemory : defaultMemoryBudget()),
        env{client,
            exchanges,
            std::move(out.offerSample),
            out.debugOut,
            out.onFatal,
            s.checkThreads > 0 ? &checks : nullptr,
            checkLimit(s.readTimeout)} {
    auto stop = [this] {
      if (stopDashboard) stopDashboard();
    };
    StepRunner runStep = [this](std::size_t i, ScenarioResult& r, PassState& pass) {
      return sendStep(env, plan.steps[i], *plan.cfg, r, &pass, i);
    };
    ThinkTime think = [this](std::size_t i) { return thinkTime(plan.steps[i]); };
    const auto configure = [this](PassRunner& passes) {
      passes.setUserConnections(plan.usesHttp2());
      if (plan.groupStarts.size() < plan.steps.size())
        passes.setGroups(plan.groupStarts, [this](std::size_t first, std::size_t end,
                                                  ScenarioResult& r, PassState& pass) {
          return sendGroup(env, plan, first, end, r, pass);
        });
    };
    const unsigned threads = std::max(1u, s.threads);
    for (unsigned i = 0; i <= threads; ++i) {
      recorders.push_back(
          std::make_unique<results::Recorder>(plan.steps.size(), markerNames(plan)));
      if (out.series != nullptr) recorders.back()->recordSeries(*out.series);
    }
    PassSink sink = [](const ScenarioResult& r, const results::PassTally& t) {
      if (threadRecorder != nullptr) threadRecorder->addPass(t, r.Markers);
    };
    PassStart passStart;
    if (plan.session && plan.session->data != nullptr)
      passStart = [this](std::int64_t user, PassState& state) { return takeRows(user, state); };
    if (s.rate > 0) {
      openScheduler.emplace(ioc.get_executor(),
                            OpenSettings{.rate = s.rate,
                                         .maxVusers = s.maxVusers,
                                         .fadeInTime = s.fadeIn.count(),
                                         .period = s.period.count()},
                            plan.steps.size(), plan.cfg->Ex.Breakonerror, std::move(runStep),
                            out.registry, stop, out.onFatal);
      openScheduler->setPassSink(std::move(sink));
      openScheduler->setThinkTime(std::move(think));
      openScheduler->setPassStart(std::move(passStart));
      configure(openScheduler->passRunner());
      return;
    }
    scheduler.emplace(ioc.get_executor(),
                      SchedulerSettings{.vusers = s.vusers,
                                        .fadeInTime = s.fadeIn.count(),
                                        .period = s.period.count(),
                                        .debug = s.debug,
                                        .shardIndex = s.shardIndex,
                                        .shardCount = s.shardCount},
                      plan.steps.size(), plan.cfg->Ex.Breakonerror, std::move(runStep),
                      out.registry, stop, out.onFatal);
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
    if (env.debugOut != nullptr) {
      std::string line;
      for (std::size_t i = 0; i < pass->rows.size(); ++i)
        line += "data " + sp.data->sources()[i].name + ": row " +
                std::to_string(pass->rows[i] + std::size_t{1}) + "\n";
      std::fwrite(line.data(), 1, line.size(), env.debugOut);
      std::fflush(env.debugOut);
    }
    state.session = std::move(pass);
    return true;
  }

  void runWorker(std::size_t i) {
    threadRecorder = recorders[i].get();
    const net::Tuning& t = settings.tuning;
    // Without naps the loop waits in the kernel as io_context::run does.
    const auto busy = [this, &t, pace = ResponsePace(t.nap, t.paceWindow)]() mutable {
      return t.naps && client.sendsInFlight() >= t.busyInFlight &&
             pace.dense(client.sendsEnded(), ResponsePace::Clock::now());
    };
    naps.fetch_add(runPaced(ioc, busy, t.nap), std::memory_order_relaxed);
    threadRecorder = nullptr;
  }

  void spawnLoad(Clock::time_point start) {
    auto load = openScheduler ? openScheduler->run(start) : scheduler->doInitLoad(start);
    asio::co_spawn(ioc, std::move(load), [this](std::exception_ptr e) {
      reportException(onFatal, "load failed", e);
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
  impl_->spawnLoad(start);
  results::Recorder* outer = std::exchange(threadRecorder, impl_->recorders.back().get());
  // The client's upkeep keeps the context busy, so run until the load itself has returned.
  while (true) {
    {
      std::lock_guard lock(impl_->doneMu);
      if (impl_->done) break;
    }
    if (impl_->ioc.run_one() == 0) break;
  }
  threadRecorder = outer;
}

Result<void> Engine::start(Clock::time_point start, std::function<void()> stopDashboard) {
  impl_->stopDashboard = std::move(stopDashboard);
  impl_->work.emplace(impl_->ioc.get_executor());
  unsigned n = std::max(1u, impl_->settings.threads);
  std::string refusal;
  try {
    impl_->workers.reserve(n);
    for (unsigned i = 0; i < n; ++i)
      impl_->workers.emplace_back([this, i] { impl_->runWorker(i); });
  } catch (const std::system_error& e) {
    // The machine starts no more threads: the ones that did start carry the load.
    refusal = e.what();
  }
  if (impl_->workers.empty()) {
    impl_->work.reset();
    return Failure::fatal("cannot start the load: " + refusal);
  }
  impl_->spawnLoad(start);
  return {};
}

std::size_t Engine::workerCount() const {
  return impl_->workers.size();
}

void Engine::join() {
  if (impl_->workers.empty()) return;
  {
    std::unique_lock lock(impl_->doneMu);
    impl_->doneCv.wait(lock, [this] { return impl_->done; });
  }
  stopWorkers();
}

void Engine::halt() {
  if (impl_->workers.empty()) return;
  stopWorkers();
}

void Engine::stopWorkers() {
  impl_->client.stop();
  impl_->work.reset();
  impl_->ioc.stop();
  for (auto& t : impl_->workers) t.join();
  impl_->workers.clear();
}

results::Recorder Engine::recorded() const {
  results::Recorder all(impl_->plan.steps.size(), markerNames(impl_->plan));
  for (const auto& r : impl_->recorders) {
    r->flushSeries();
    all.add(*r);
  }
  return all;
}

std::int64_t Engine::runningVusers() const {
  if (impl_->openScheduler) return impl_->openScheduler->runningVusers();
  return impl_->scheduler->runningVusers();
}
std::string Engine::logUIText() const {
  if (impl_->openScheduler) return impl_->openScheduler->logUIText();
  return impl_->scheduler->logUIText();
}
std::vector<std::string> Engine::http1Origins() const {
  return impl_->client.http1Origins();
}
net::PathCounts Engine::pathCounts() const {
  net::PathCounts counts = impl_->client.pathCounts();
  counts.naps = impl_->naps.load(std::memory_order_relaxed);
  return counts;
}
std::uint64_t Engine::dropped() const {
  return impl_->openScheduler ? impl_->openScheduler->dropped() : 0;
}

}  // namespace kestrun::load
