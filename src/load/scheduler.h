// The virtual-user scheduler: fade-in, timed top-up, passes and their registration.
// Internal to src/load: not for use outside it.
// In the timed phase a pass that ends before the end time hands its place to the next pass at
// once; the 50 ms top-up starts whatever is still missing. Users are dealt to the load threads
// in turn; a user's passes stay on its thread, and each thread tops up its own share, so that
// the counts a pass touches are its thread's alone.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "load/completion_group.h"
#include "load/pass_runner.h"
#include "load/pass_scheduler.h"
#include "load/registry.h"

namespace kestrun::load {

struct SchedulerSettings {
  std::int64_t vusers = 1;
  std::chrono::seconds fadeInTime{0};
  std::chrono::seconds period{-1};  // below 1 s: every user runs the scenario once
  bool debug = false;
  // This process runs the users whose number (0 to vusers - 1) modulo shardCount is
  // shardIndex, each at the moment the whole run's fade-in gives it.
  std::int64_t shardIndex = 0;
  std::int64_t shardCount = 1;
};

// The users a shard runs.
std::int64_t shardUsers(const SchedulerSettings& s);
// Thread `index`'s share of `total` among `threads`: the items k with k % threads == index.
std::int64_t threadShare(std::int64_t total, std::size_t index, std::size_t threads);
// When user `user` (from 0) starts, counted from the load's start: (user + 1) * fadeInTime /
// vusers, in whole milliseconds; 0 without a fade-in.
std::chrono::milliseconds fadeInMoment(const SchedulerSettings& s, std::int64_t user);

class Scheduler final : public PassScheduler {
 public:
  // `threads` are the executors of the load threads, each run by one thread (or one
  // executor run by several); the load runs on the first.
  Scheduler(std::vector<boost::asio::any_io_executor> threads, SchedulerSettings settings,
            std::size_t steps, bool breakOnError, StepRunner runStep, ResultRegistry& registry,
            std::function<void()> onLoadDone, std::function<void(Failure)> onFatal = {});
  Scheduler(boost::asio::any_io_executor ex, SchedulerSettings settings, std::size_t steps,
            bool breakOnError, StepRunner runStep, ResultRegistry& registry,
            std::function<void()> onLoadDone, std::function<void(Failure)> onFatal = {});
  ~Scheduler() override;

  // The whole load. Returns when the passes of the fade-in have all ended.
  boost::asio::awaitable<void> run(Clock::time_point start) override;

  // Passes whose task has begun and not yet ended.
  std::int64_t runningVusers() const override;

 private:
  struct Share;  // one load thread's users

  boost::asio::awaitable<void> doTimeLoad(Clock::time_point start);
  // One thread's timed phase, on that thread: its top-ups until `end`, then its passes' end.
  boost::asio::awaitable<void> doThreadTime(Share& share, Clock::time_point end);
  // Passes of one user, one after the other on its thread: the first in `group`, its
  // replacements in the thread's timed group. The pass must already count as launching.
  // `user` is the run's number of the user.
  boost::asio::awaitable<void> doScenario(Share& share, CompletionGroup* group, std::int64_t user);
  void startPass(Share& share, CompletionGroup& group, std::int64_t user);
  // A user for the top-up: one whose pass ended, else the thread's next never started.
  // Under the share's mu.
  std::int64_t idleUser(Share& share);
  boost::asio::awaitable<void> topUp(Share& share, Clock::time_point end);
  // Passes started and not yet ended, including those whose task has not begun.
  std::int64_t activePasses() const;
  std::int64_t stoppedUsers() const;
  void setLog(std::string text) { passes_.setLog(std::move(text)); }

  boost::asio::any_io_executor ex_;  // the load's own, the first thread's
  SchedulerSettings settings_;
  std::int64_t ownUsers_;  // the users this shard keeps running
  std::vector<std::unique_ptr<Share>> shares_;

  CompletionGroup fadeInGroup_;
  // The threads' timed phases: members, since a thread may still be telling one when the
  // load's task, woken, goes on.
  CompletionGroup toppedUp_;
  CompletionGroup drained_;
};

}  // namespace kestrun::load
