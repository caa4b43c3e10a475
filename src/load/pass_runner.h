// What both schedulers do with a pass once they have decided to start it.
// Internal to src/load: not for use outside it.
// They spawn it, run its steps and hand its result on; the one-line log they keep is here too.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "load/completion_group.h"
#include "load/pass_state.h"
#include "load/registry.h"
#include "load/result.h"
#include "results/recorder.h"

namespace kestrun::load {

// Runs step `index` of a pass into its record; true when the step passed.
using StepRunner =
    std::function<boost::asio::awaitable<bool>(std::size_t, ScenarioResult&, PassState&)>;
// Runs the steps from `first` up to `end` of a pass together; true when all passed.
using GroupRunner = std::function<boost::asio::awaitable<bool>(std::size_t first, std::size_t end,
                                                               ScenarioResult&, PassState&)>;
// The think time before step `index`, drawn when the step comes.
using ThinkTime = std::function<std::chrono::nanoseconds(std::size_t)>;
// Hears of each finished pass just before it is registered, on the thread it ended on.
using PassSink = std::function<void(const ScenarioResult&)>;
// Before a pass of user `user` (the run's number, from 0): fills what the pass starts with (its
// data rows). False when the user has no pass left to run.
using PassStart = std::function<bool(std::int64_t user, PassState&)>;

class PassRunner {
 public:
  PassRunner(boost::asio::any_io_executor ex, std::size_t steps, bool breakOnError,
             StepRunner runStep, ResultRegistry& registry, std::function<void(Failure)> onFatal);

  void setSink(PassSink sink) { sink_ = std::move(sink); }
  // Waits each step's think time before the runner is called, so that a user waiting holds
  // no step of its own meanwhile.
  void setThinkTime(ThinkTime think) { think_ = std::move(think); }
  void setPassStart(PassStart start) { start_ = std::move(start); }
  bool hasSink() const { return static_cast<bool>(sink_); }
  // Whether user `user` runs a pass now; true without a PassStart.
  bool begin(std::int64_t user, PassState& state) const { return !start_ || start_(user, state); }
  // Steps that go out together: the first step of each group, ascending from 0, and what
  // runs a group of more than one. Without them every step goes alone.
  void setGroups(std::vector<std::size_t> starts, GroupRunner runGroup) {
    groupStarts_ = std::move(starts);
    runGroup_ = std::move(runGroup);
  }
  // Each user keeps HTTP/2 connections of its own: from pass to pass when its scheduler
  // gives them (PassState::connections), else for the pass.
  void setUserConnections(bool on) { userConnections_ = on; }
  bool userConnections() const { return userConnections_; }
  std::size_t steps() const { return steps_; }

  // Counts the pass in `group`, then starts it (on `ex`, or the runner's own executor); an
  // exception that ends it is fatal.
  void spawn(CompletionGroup& group, boost::asio::awaitable<void> pass);
  void spawn(const boost::asio::any_io_executor& ex, CompletionGroup& group,
             boost::asio::awaitable<void> pass);
  // The pass's steps in order, up to a failed one when the scenario breaks on errors, on the
  // executor it runs on.
  boost::asio::awaitable<void> run(ScenarioResult& result, PassState& state) const;
  // Hands the ended pass to the sink and the registry (the shard of the thread it ran on),
  // then tells `group`: registered before the group hears of it, so a finished wait means
  // the results are in.
  void finish(const ScenarioResult& result, const PassState& state, CompletionGroup& group) const;

  void setLog(std::string text);
  std::string log() const;

 private:
  boost::asio::any_io_executor ex_;
  std::size_t steps_;
  bool breakOnError_;
  StepRunner runStep_;
  ResultRegistry& registry_;
  std::function<void(Failure)> onFatal_;
  PassSink sink_;
  ThinkTime think_;
  PassStart start_;
  std::vector<std::size_t> groupStarts_;
  GroupRunner runGroup_;
  bool userConnections_ = false;

  mutable std::mutex logMu_;
  std::string log_;  // guarded by logMu_; replaced and read as a whole
};

}  // namespace kestrun::load
