// A group's steps started together on a strand of their own, and waited for as one.
#include "load/group.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <vector>

namespace kestrun::load {
namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;

namespace {

// Everything of a group runs on its strand: its steps write the pass's one record in turn.
struct GroupState {
  explicit GroupState(const Strand& s)
      : strand(s), wake(s, asio::steady_timer::time_point::max()) {}
  Strand strand;
  asio::steady_timer wake;  // cancelled when a step ends or a connection frees up
  std::size_t running = 0;
  std::map<std::string, std::size_t> busy;  // HTTP/1.1 requests out per origin
  std::exception_ptr failure;

  // Every waiter wakes at each change and looks again.
  asio::awaitable<void> waitForChange() {
    co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  void changed() { wake.cancel(); }
};

asio::awaitable<bool> sendMember(const StepEnv& env, const Plan& plan, std::size_t i,
                                 ScenarioResult& result, PassState& pass, GroupState& g) {
  const PlannedStep& step = plan.steps[i];
  const bool limited = !step.http2;
  if (limited) {
    while (g.busy[step.origin] >= connectionsPerOrigin) co_await g.waitForChange();
    ++g.busy[step.origin];
  }
  const bool ok = co_await sendStep(env, step, *plan.cfg, result, &pass, i);
  if (limited) {
    --g.busy[step.origin];
    g.changed();
  }
  co_return ok;
}

asio::awaitable<bool> sendOnStrand(const StepEnv& env, const Plan& plan, std::size_t first,
                                   std::size_t end, ScenarioResult& result, PassState& pass,
                                   Strand strand) {
  GroupState g(strand);
  std::vector<char> passed(end - first, 0);
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = first; i < end; ++i) {
    ++g.running;
    asio::co_spawn(strand, sendMember(env, plan, i, result, pass, g),
                   [&g, &passed, slot = i - first](std::exception_ptr e, bool ok) {
                     if (e && !g.failure) g.failure = e;
                     passed[slot] = ok;
                     --g.running;
                     g.changed();
                   });
  }
  while (g.running > 0) co_await g.waitForChange();
  if (g.failure) std::rethrow_exception(g.failure);
  const auto took =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0);
  bool all = true;
  for (std::size_t i = first; i < end; ++i) {
    all = all && passed[i - first];
    const std::string& marker = plan.steps[i].entry->Marker;
    // The page load time replaces the step's own time where the step set it.
    if (passed[i - first] && !marker.empty()) result.Markers[marker] = took.count();
  }
  co_return all;
}

}  // namespace

asio::awaitable<bool> sendGroup(const StepEnv& env, const Plan& plan, std::size_t first,
                                std::size_t end, ScenarioResult& result, PassState& pass) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(
      strand, sendOnStrand(env, plan, first, end, result, pass, strand), asio::use_awaitable);
}

}  // namespace kestrun::load
