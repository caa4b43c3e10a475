// The load engine as the run sequence sees it, with no Asio in sight.
// load replays the scenario as many virtual users: the load threads, each with its own event loop,
// users and connections; the schedulers, the step executor and the result registry.
// May use: base, net, results, scenario, session, text, xpath.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "load/plan.h"
#include "load/registry.h"
#include "load/result.h"
#include "net/throughput.h"
#include "net/tuning.h"
#include "results/recorder.h"

namespace kestrun::load {

struct LoadSettings {
  std::int64_t vusers = 1;
  std::chrono::seconds fadeIn{0};
  std::chrono::seconds period{-1};        // below 1 s: every user runs the scenario once
  std::chrono::seconds readTimeout{10};   // 0: no deadline
  std::chrono::seconds writeTimeout{10};  // 0: no deadline
  bool debug = false;
  // This process runs the users whose number modulo shardCount is shardIndex.
  std::int64_t shardIndex = 0;
  std::int64_t shardCount = 1;
  unsigned threads = 1;  // worker threads outside debug mode
  // At most this many threads run XPath checks; 0 runs them on the I/O threads, as before
  // the pool (kept for comparison in the benchmarks).
  unsigned checkThreads = 2;
  // Memory budgets across users, in bytes (0: defaultMemoryBudget()): response bodies held
  // at once, and the trees of the XPath checks running at once.
  std::size_t bodyMemory = 0;
  std::size_t checkMemory = 0;
  // Above 0: the open workload, passes started at this many per second for `period`, at
  // most `maxVusers` running at once; `vusers` plays no part then.
  double rate = 0;
  std::int64_t maxVusers = 0;
  // IP addresses the connections are made from, in turn; empty: the system's choice.
  std::vector<std::string> sourceAddresses{};
  net::Tuning tuning{};  // the request path's fast paths and sizes
};

// Where the load's results and signals go. Everything here must outlive the engine.
struct LoadOutputs {
  ResultRegistry& registry;
  // Offers one response time in whole milliseconds; must never wait.
  std::function<bool(double)> offerSample;
  // When set, offers several at once instead, all or none: each load thread gathers its own
  // and offers them when it has 64, when a pass ends and before it waits for its sockets.
  std::function<bool(std::span<const double>)> offerSamples{};
  // Told of a failure the load cannot go on from (a full sample queue, a pass that threw).
  std::function<void(Failure)> onFatal;
  std::FILE* debugOut = nullptr;  // one line per step, when set
  bool debugProtocol = false;     // each of those lines ends with its response's protocol
  // Each thread's recorder also fills this series, when set.
  results::SeriesStore* series = nullptr;
};

// Bytes read and written on every connection of the load (TLS bytes included).
struct Traffic {
  std::uint64_t read = 0;
  std::uint64_t written = 0;
};

class Engine {
 public:
  using Clock = std::chrono::steady_clock;

  // Makes the load threads' event loops and clients. `plan` must outlive the engine. Throws
  // std::system_error when the system refuses what the load needs to start (file descriptors for
  // the reactor).
  Engine(const Plan& plan, LoadSettings settings, LoadOutputs outputs);
  // The same, with the system's refusal as a fatal failure.
  static Result<std::unique_ptr<Engine>> make(const Plan& plan, LoadSettings settings,
                                              LoadOutputs outputs);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The whole load on the calling thread; returns once the fade-in passes have ended.
  void runHere(Clock::time_point start);

  // Starts the load on the worker threads and returns at once. `onLoadDone` is called
  // once, from a worker, when the passes the load waits for have ended. The load goes on
  // with the threads the system starts; it fails only when not one starts.
  Result<void> start(Clock::time_point start, std::function<void()> onLoadDone);

  // Worker threads running the load (after start()).
  std::size_t workerCount() const;

  // Waits until the load started by start() has returned, then stops the workers.
  void join();
  // Stops the workers at once, passes still running or not (an interrupted run): what they
  // recorded is then complete for the passes that finished.
  void halt();

  // Histograms and causes of every finished pass, added up over the threads; the threads'
  // series go to their store. Only once the load is over: after runHere, join or halt.
  results::Recorder recorded() const;

  // Each load thread's counts added up; any time, from any thread.
  Traffic traffic() const;

  std::int64_t runningVusers() const;
  std::string logUIText() const;
  // Open workload: passes not started because the most allowed were running (0 otherwise).
  std::uint64_t dropped() const;
  // Origins asked for HTTP/2 that offered only HTTP/1.1, each once.
  std::vector<std::string> http1Origins() const;
  net::Http2Counts http2Counts() const;
  // What the request path's fast paths did; the naps once the load is over.
  net::PathCounts pathCounts() const;

 private:
  void stopWorkers();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrun::load
