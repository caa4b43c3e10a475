// What the engine holds of a scheduler, closed or open.
// Internal to src/load: not for use outside it.
// The one pass runner both start their passes through, the load's end, and what the dashboard
// reads. Virtual once per load or per reading; the passes and their steps call the runner directly.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "base/result.h"
#include "load/pass_runner.h"
#include "load/registry.h"

namespace kestrun::load {

class PassScheduler {
 public:
  using Clock = std::chrono::steady_clock;

  // `onLoadDone` is asked once, when the passes the load waits for have ended. `onFatal`
  // hears of a pass that failed with an exception (a bug, or memory ran out); the run cannot
  // be trusted after that, so it is not expected to return.
  PassScheduler(boost::asio::any_io_executor ex, std::size_t steps, bool breakOnError,
                StepRunner runStep, ResultRegistry& registry, std::function<void()> onLoadDone,
                std::function<void(Failure)> onFatal)
      : passes_(std::move(ex), steps, breakOnError, std::move(runStep), registry,
                std::move(onFatal)),
        onLoadDone_(std::move(onLoadDone)) {}
  virtual ~PassScheduler() = default;
  PassScheduler(const PassScheduler&) = delete;
  PassScheduler& operator=(const PassScheduler&) = delete;

  // Set before the load starts.
  // Told of each pass as it ends, on the thread it ended on, before it is registered.
  void setPassSink(PassSink sink) { passes_.setSink(std::move(sink)); }
  void setThinkTime(ThinkTime think) { passes_.setThinkTime(std::move(think)); }
  void setPassStart(PassStart start) { passes_.setPassStart(std::move(start)); }
  PassRunner& passRunner() { return passes_; }

  // The whole load, from `start` until the passes it waits for have ended.
  virtual boost::asio::awaitable<void> run(Clock::time_point start) = 0;
  // Passes running now.
  virtual std::int64_t runningVusers() const = 0;
  // The one-line log, read as a whole value.
  virtual std::string logUIText() const { return passes_.log(); }
  // Passes not started because the most allowed were running.
  virtual std::uint64_t dropped() const { return 0; }

 protected:
  PassRunner passes_;
  std::function<void()> onLoadDone_;
};

}  // namespace kestrun::load
