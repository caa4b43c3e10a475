#include "load/open_scheduler.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>

namespace kestrun::load {
namespace asio = boost::asio;

namespace {
// Time settings beyond a century are clamped so that clock arithmetic cannot overflow.
constexpr double maxSeconds = 100.0 * 365 * 24 * 3600;

// Passes that are already due are started this many at a time before the scheduler lets the
// passes it started run.
constexpr std::uint64_t yieldEvery = 64;
}  // namespace

OpenSchedule::OpenSchedule(double rate, double fadeInSeconds)
    : rate_(rate),
      fadeIn_(std::clamp(fadeInSeconds, 0.0, maxSeconds)),
      rampPasses_(rate * fadeIn_ / 2) {}

double OpenSchedule::offsetSeconds(std::uint64_t k) const {
  const auto n = static_cast<double>(k);
  // Over the fade-in the rate is rate x t / fadeIn, so n passes have started by
  // t = sqrt(2 x fadeIn x n / rate); afterwards one every 1 / rate.
  if (n < rampPasses_) return std::sqrt(2 * fadeIn_ * n / rate_);
  return fadeIn_ + (n - rampPasses_) / rate_;
}

OpenScheduler::OpenScheduler(asio::any_io_executor ex, OpenSettings settings, std::size_t steps,
                             bool breakOnError, StepRunner runStep, ResultRegistry& registry,
                             std::function<void()> stopDashboard,
                             std::function<void(Failure)> onFatal)
    : ex_(ex),
      settings_(settings),
      passes_(ex, steps, breakOnError, std::move(runStep), registry, std::move(onFatal)),
      stopDashboard_(std::move(stopDashboard)),
      group_(ex) {}

std::string OpenScheduler::logUIText() const {
  std::string text = passes_.log();
  // The dashboard's log line is where a user watching the run learns of dropped passes.
  if (const std::uint64_t n = dropped(); n > 0) text += ", " + std::to_string(n) + " dropped";
  return text;
}

asio::awaitable<void> OpenScheduler::doPass(Clock::time_point scheduled, std::int64_t user) {
  ScenarioResult result;
  PassState state;
  // Each arrival is a user of its own; one with no data left ends the schedule.
  if (!passes_.begin(user, state)) {
    exhausted_.store(true, std::memory_order_relaxed);
    running_.fetch_sub(1, std::memory_order_relaxed);
    group_.done();
    co_return;
  }
  results::PassTally tally;
  if (passes_.hasSink()) {
    tally.reserve(passes_.steps());
    state.tally = &tally;
  }
  // The first step is due when the pass was: a late scheduler or a wait for a connection
  // counts against the server's time, as it would for a real user arriving then.
  state.due = scheduled;
  co_await passes_.run(result, state);
  running_.fetch_sub(1, std::memory_order_relaxed);
  passes_.finish(result, tally, group_);
}

asio::awaitable<void> OpenScheduler::run(Clock::time_point start) {
  const OpenSchedule schedule(settings_.rate, static_cast<double>(settings_.fadeInTime));
  const double period = std::min(static_cast<double>(settings_.period), maxSeconds);
  const double fadeIn = std::clamp(static_cast<double>(settings_.fadeInTime), 0.0, maxSeconds);
  bool ramping = fadeIn > 0;
  passes_.setLog(ramping ? "fadeIn load" : "full load");

  asio::steady_timer timer(ex_);
  std::uint64_t inARow = 0;  // passes started without waiting
  for (std::uint64_t k = 0;; ++k) {
    const double offset = schedule.offsetSeconds(k);
    if (!(offset < period) || exhausted_.load(std::memory_order_relaxed)) break;
    if (ramping && offset >= fadeIn) {
      ramping = false;
      passes_.setLog("full load");
    }
    const Clock::time_point due =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(offset));
    if (Clock::now() < due) {
      timer.expires_at(due);
      co_await timer.async_wait(asio::use_awaitable);
      inARow = 0;
    } else if (++inARow % yieldEvery == 0) {
      co_await asio::post(ex_, asio::use_awaitable);
    }
    // Only this task raises the count, so a test passed here still holds at the increment.
    if (running_.load(std::memory_order_relaxed) >= settings_.maxVusers) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    running_.fetch_add(1, std::memory_order_relaxed);
    const std::uint64_t user = started_.fetch_add(1, std::memory_order_relaxed);
    passes_.spawn(group_, doPass(due, static_cast<std::int64_t>(user)));
  }

  passes_.setLog("fadeOut load");
  co_await group_.wait();
  stopDashboard_();
}

}  // namespace kestrun::load
