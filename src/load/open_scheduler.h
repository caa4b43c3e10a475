// The open workload: passes start on a fixed schedule whatever the server does.
// Internal to src/load: not for use outside it.
// A slow server then meets a growing queue instead of fewer arrivals. A pass that is due while the
// most passes allowed are running is dropped and counted, never started late: the schedule goes on
// without a burst to catch up. Passes are dealt to the load threads in turn, each thread running at
// most its share of the passes allowed at once; one is dropped only when every thread has its share
// running.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "load/completion_group.h"
#include "load/pass_runner.h"
#include "load/pass_scheduler.h"
#include "load/registry.h"

namespace kestrun::load {

// When the k-th pass of an open load starts, in seconds from the load's start: k / rate,
// after a fade-in over which the rate climbs linearly from 0 to `rate`.
class OpenSchedule {
 public:
  OpenSchedule(double rate, double fadeInSeconds);
  double offsetSeconds(std::uint64_t k) const;

 private:
  double rate_;
  double fadeIn_;      // seconds; 0 without a fade-in
  double rampPasses_;  // passes started during the fade-in: rate x fadeIn / 2
};

struct OpenSettings {
  double rate = 1;             // passes started per second
  std::int64_t maxVusers = 1;  // passes running at once, at most
  std::chrono::seconds fadeInTime{0};
  std::chrono::seconds period{1};  // passes are started until then
};

class OpenScheduler final : public PassScheduler {
 public:
  // Each pass's state carries its due time from step to step (PassState::due), starting at
  // the pass's scheduled start. `onLoadDone` is asked once, when every pass has ended.
  // `threads` are the executors of the load threads; the schedule runs on the first.
  OpenScheduler(std::vector<boost::asio::any_io_executor> threads, OpenSettings settings,
                std::size_t steps, bool breakOnError, StepRunner runStep, ResultRegistry& registry,
                std::function<void()> onLoadDone, std::function<void(Failure)> onFatal = {});
  OpenScheduler(boost::asio::any_io_executor ex, OpenSettings settings, std::size_t steps,
                bool breakOnError, StepRunner runStep, ResultRegistry& registry,
                std::function<void()> onLoadDone, std::function<void(Failure)> onFatal = {});
  ~OpenScheduler() override;

  // The whole load: starts passes until the test time ends, then waits for them.
  boost::asio::awaitable<void> run(Clock::time_point start) override;

  // Passes started and not yet ended.
  std::int64_t runningVusers() const override;
  // Passes that were due while the most allowed were running.
  std::uint64_t dropped() const override { return dropped_.load(std::memory_order_relaxed); }
  std::uint64_t started() const { return started_.load(std::memory_order_relaxed); }
  // The one-line log, with the dropped count once there is one.
  std::string logUIText() const override;

 private:
  struct Share;  // one load thread's passes

  boost::asio::awaitable<void> doPass(Share& share, Clock::time_point scheduled, std::int64_t user);
  // The next thread in turn with room for a pass, if any.
  Share* withRoom();

  boost::asio::any_io_executor ex_;
  OpenSettings settings_;
  std::vector<std::unique_ptr<Share>> shares_;
  std::size_t next_ = 0;  // the share dealt to next; the scheduler's task's alone

  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> started_{0};
  std::atomic<bool> exhausted_{false};  // a pass found no data left: no more are started

  CompletionGroup group_;
};

}  // namespace kestrun::load
