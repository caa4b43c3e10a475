// A pass's steps run in turn with their think times, its end handed to the registry.
#include "load/pass_runner.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <optional>

#include "load/exception_text.h"
#include "load/step.h"

namespace kestrun::load {
namespace asio = boost::asio;

PassRunner::PassRunner(asio::any_io_executor ex, std::size_t steps, bool breakOnError,
                       StepRunner runStep, ResultRegistry& registry,
                       std::function<void(Failure)> onFatal)
    : ex_(std::move(ex)),
      steps_(steps),
      breakOnError_(breakOnError),
      runStep_(std::move(runStep)),
      registry_(registry),
      onFatal_(std::move(onFatal)) {}

void PassRunner::spawn(CompletionGroup& group, asio::awaitable<void> pass) {
  spawn(ex_, group, std::move(pass));
}

void PassRunner::spawn(const asio::any_io_executor& ex, CompletionGroup& group,
                       asio::awaitable<void> pass) {
  group.add();
  asio::co_spawn(ex, std::move(pass), [this](std::exception_ptr e) {
    reportException(onFatal_, "virtual user failed", e);
  });
}

asio::awaitable<void> PassRunner::run(ScenarioResult& result, PassState& state) const {
  // Waited here rather than in a coroutine of its own: a user in its think time holds only
  // its pass.
  asio::steady_timer thinking(co_await asio::this_coro::executor);
  std::optional<net::UserConnections> own;
  const bool lent = state.connections != nullptr;
  if (userConnections_ && !lent) state.connections = &own.emplace();
  std::size_t group = 0;
  for (std::size_t i = 0; i < steps_;) {
    // A group is waited for as one step: the think time before its first, none within.
    while (group < groupStarts_.size() && groupStarts_[group] <= i) ++group;
    std::size_t end = i + 1;
    if (runGroup_ && !groupStarts_.empty())
      end = group < groupStarts_.size() ? std::min(groupStarts_[group], steps_) : steps_;
    if (think_) {
      const std::chrono::nanoseconds think = think_(i);
      if (think.count() > 0)
        co_await waitThinkTime(thinking, think, state.due ? &*state.due : nullptr);
    }
    const bool ok = end - i > 1 ? co_await runGroup_(i, end, result, state)
                                : co_await runStep_(i, result, state);
    if (!ok && breakOnError_) break;
    i = end;
  }
  if (!lent) state.connections = nullptr;
}

void PassRunner::finish(const ScenarioResult& result, const PassState& state,
                        CompletionGroup& group) const {
  if (sink_) sink_(result);
  registry_.addToResults(result, state.thread);
  group.done();
}

void PassRunner::setLog(std::string text) {
  std::lock_guard lock(logMu_);
  log_ = std::move(text);
}

std::string PassRunner::log() const {
  std::lock_guard lock(logMu_);
  return log_;
}

}  // namespace kestrun::load
