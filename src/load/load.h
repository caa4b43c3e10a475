// The load engine as the run sequence sees it: the shared client, the virtual users and the
// result registry, with no Asio in sight.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "load/plan.h"
#include "load/registry.h"
#include "load/result.h"

namespace kestrun::load {

struct LoadSettings {
  std::int64_t vusers = 1;
  std::int64_t fadeInTime = 0;     // seconds
  std::int64_t period = -1;        // seconds
  std::int64_t readTimeout = 10;   // seconds
  std::int64_t writeTimeout = 10;  // seconds
  bool debug = false;
  unsigned threads = 1;  // worker threads outside debug mode
};

class Engine {
 public:
  using Clock = std::chrono::steady_clock;

  // Configures the shared client. `plan` and `registry` must outlive the engine.
  // `offerSample` must never wait; `debugOut` gets one line per step when set.
  Engine(const Plan& plan, LoadSettings settings, std::function<bool(double)> offerSample,
         ResultRegistry& registry, std::FILE* debugOut = nullptr);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The whole load on the calling thread; returns once the fade-in passes have ended.
  void runHere(Clock::time_point start);

  // Starts the load on the worker threads and returns at once. `stopDashboard` is called
  // once, from a worker, when the passes the load waits for have ended.
  void start(Clock::time_point start, std::function<void()> stopDashboard);

  // Waits until the load started by start() has returned, then stops the workers.
  void join();

  std::int64_t runningVusers() const;
  std::string logUIText() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrun::load
