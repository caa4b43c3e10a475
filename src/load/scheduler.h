// Internal to src/load: not for use outside it.
// The virtual-user scheduler: fade-in, timed top-up, passes and their registration.
// In the timed phase a pass that ends before the end time hands its place to the next pass at
// once; the 50 ms top-up starts whatever is still missing.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "load/completion_group.h"
#include "load/pass_runner.h"
#include "load/registry.h"

namespace kestrun::load {

struct SchedulerSettings {
  std::int64_t vusers = 1;
  std::int64_t fadeInTime = 0;  // seconds
  std::int64_t period = -1;     // seconds; below 1: every user runs the scenario once
  bool debug = false;
  // This process runs the users whose number (0 to vusers - 1) modulo shardCount is
  // shardIndex, each at the moment the whole run's fade-in gives it.
  std::int64_t shardIndex = 0;
  std::int64_t shardCount = 1;
};

// The users a shard runs.
std::int64_t shardUsers(const SchedulerSettings& s);
// When user `user` (from 0) starts, counted from the load's start: (user + 1) * fadeInTime /
// vusers, in whole milliseconds; 0 without a fade-in.
std::chrono::milliseconds fadeInMoment(const SchedulerSettings& s, std::int64_t user);

class Scheduler {
 public:
  using Clock = std::chrono::steady_clock;

  // `stopDashboard` is asked once, when the passes the load waits for have ended.
  // `onFatal` hears of a pass that failed with an exception (a bug, or memory ran out); the
  // run cannot be trusted after that, so it is not expected to return.
  Scheduler(boost::asio::any_io_executor ex, SchedulerSettings settings, std::size_t steps,
            bool breakOnError, StepRunner runStep, ResultRegistry& registry,
            std::function<void()> stopDashboard, std::function<void(Failure)> onFatal = {});

  // Set before the load starts.
  void setPassSink(PassSink sink) { passes_.setSink(std::move(sink)); }
  void setThinkTime(ThinkTime think) { passes_.setThinkTime(std::move(think)); }
  void setPassStart(PassStart start) { passes_.setPassStart(std::move(start)); }
  PassRunner& passRunner() { return passes_; }

  // The whole load. Returns when the passes of the fade-in have all ended.
  boost::asio::awaitable<void> doInitLoad(Clock::time_point start);

  // Passes whose task has begun and not yet ended.
  std::int64_t runningVusers() const;
  // The one-line log, read as a whole value.
  std::string logUIText() const { return passes_.log(); }

 private:
  boost::asio::awaitable<void> doTimeLoad(Clock::time_point start);
  // Passes of one user, one after the other: the first in `group`, its replacements in the
  // timed group. The pass must already count as launching.
  // `user` is the run's number of the user.
  boost::asio::awaitable<void> doScenario(CompletionGroup* group, std::int64_t user);
  void startPass(CompletionGroup& group, std::int64_t user);
  // A user for the top-up: one whose pass ended, else the next never started. Under mu_.
  std::int64_t idleUser();
  boost::asio::awaitable<void> topUp(Clock::time_point end);
  // Passes started and not yet ended, including those whose task has not begun.
  std::int64_t activePasses() const;
  std::int64_t stoppedUsers() const;
  void setLog(std::string text) { passes_.setLog(std::move(text)); }
  boost::asio::awaitable<void> sleepFor(Clock::duration d);

  boost::asio::any_io_executor ex_;
  SchedulerSettings settings_;
  std::int64_t ownUsers_;  // the users this shard keeps running
  PassRunner passes_;
  std::function<void()> stopDashboard_;

  mutable std::mutex mu_;
  std::int64_t runningVusers_ = 0;  // guarded by mu_
  std::int64_t launching_ = 0;      // guarded by mu_; spawned, task not begun yet
  // Guarded by mu_. Set for the timed phase: passes ending before timedEnd_ are replaced at once.
  bool replacing_ = false;
  Clock::time_point timedEnd_;
  // Guarded by mu_. Users with no pass left to run (their data ran out) are never replaced;
  // users whose pass ended wait in idle_ for the top-up, which starts them again by number.
  std::int64_t stopped_ = 0;
  std::vector<std::int64_t> idle_;
  std::int64_t nextFresh_ = 0;  // this shard's count of users started at least once

  CompletionGroup fadeInGroup_;
  CompletionGroup timedGroup_;
};

}  // namespace kestrun::load
