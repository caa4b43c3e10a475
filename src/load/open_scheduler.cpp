// The open schedule's arrival times, and the scheduler that starts or drops each due pass.
#include "load/open_scheduler.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <utility>

#include "load/scheduler.h"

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

// Raised only by the scheduler's task, so its test against the share cannot race; lowered by
// the thread's passes. A cache line of its own.
struct alignas(64) OpenScheduler::Share {
  Share(asio::any_io_executor e, unsigned i, std::int64_t m)
      : ex(std::move(e)), index(i), most(m) {}
  asio::any_io_executor ex;
  unsigned index;
  std::int64_t most;  // passes running at once on this thread, at most
  std::atomic<std::int64_t> running{0};
};

OpenScheduler::OpenScheduler(std::vector<asio::any_io_executor> threads, OpenSettings settings,
                             std::size_t steps, bool breakOnError, StepRunner runStep,
                             ResultRegistry& registry, std::function<void()> onLoadDone,
                             std::function<void(Failure)> onFatal)
    : PassScheduler(threads.at(0), steps, breakOnError, std::move(runStep), registry,
                    std::move(onLoadDone), std::move(onFatal)),
      ex_(threads.at(0)),
      settings_(settings),
      group_(ex_) {
  for (std::size_t i = 0; i < threads.size(); ++i)
    shares_.push_back(std::make_unique<Share>(threads[i], static_cast<unsigned>(i),
                                              threadShare(settings.maxVusers, i, threads.size())));
}

OpenScheduler::OpenScheduler(asio::any_io_executor ex, OpenSettings settings, std::size_t steps,
                             bool breakOnError, StepRunner runStep, ResultRegistry& registry,
                             std::function<void()> onLoadDone, std::function<void(Failure)> onFatal)
    : OpenScheduler(std::vector<asio::any_io_executor>{std::move(ex)}, settings, steps,
                    breakOnError, std::move(runStep), registry, std::move(onLoadDone),
                    std::move(onFatal)) {}

OpenScheduler::~OpenScheduler() = default;

std::int64_t OpenScheduler::runningVusers() const {
  std::int64_t n = 0;
  for (const auto& s : shares_) n += s->running.load(std::memory_order_relaxed);
  return n;
}

OpenScheduler::Share* OpenScheduler::withRoom() {
  for (std::size_t tried = 0; tried < shares_.size(); ++tried) {
    Share& s = *shares_[next_];
    next_ = (next_ + 1) % shares_.size();
    if (s.running.load(std::memory_order_relaxed) < s.most) return &s;
  }
  return nullptr;
}

std::string OpenScheduler::logUIText() const {
  std::string text = passes_.log();
  // The dashboard's log line is where a user watching the run learns of dropped passes.
  if (const std::uint64_t n = dropped(); n > 0) text += ", " + std::to_string(n) + " dropped";
  return text;
}

asio::awaitable<void> OpenScheduler::doPass(Share& share, Clock::time_point scheduled,
                                            std::int64_t user) {
  ScenarioResult result;
  PassState state;
  state.thread = share.index;
  // Each arrival is a user of its own; one with no data left ends the schedule.
  if (!passes_.begin(user, state)) {
    exhausted_.store(true, std::memory_order_relaxed);
    share.running.fetch_sub(1, std::memory_order_relaxed);
    group_.done();
    co_return;
  }
  if (passes_.hasSink()) result.Steps.reserve(passes_.steps());
  // The first step is due when the pass was: a late scheduler or a wait for a connection
  // counts against the server's time, as it would for a real user arriving then.
  state.due = scheduled;
  co_await passes_.run(result, state);
  share.running.fetch_sub(1, std::memory_order_relaxed);
  passes_.finish(result, state, group_);
}

asio::awaitable<void> OpenScheduler::run(Clock::time_point start) {
  using Seconds = std::chrono::duration<double>;
  const OpenSchedule schedule(settings_.rate, Seconds(settings_.fadeInTime).count());
  const double period = std::min(Seconds(settings_.period).count(), maxSeconds);
  const double fadeIn = std::clamp(Seconds(settings_.fadeInTime).count(), 0.0, maxSeconds);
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
    // Only this task raises the counts, so a test passed here still holds at the increment.
    Share* share = withRoom();
    if (share == nullptr) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    share->running.fetch_add(1, std::memory_order_relaxed);
    const std::uint64_t user = started_.fetch_add(1, std::memory_order_relaxed);
    passes_.spawn(share->ex, group_, doPass(*share, due, static_cast<std::int64_t>(user)));
  }

  passes_.setLog("fadeOut load");
  co_await group_.wait();
  onLoadDone_();
}

}  // namespace kestrun::load
