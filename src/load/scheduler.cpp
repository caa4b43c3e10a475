// The closed workload: users faded in, passes topped up until the end time, each thread its share.
#include "load/scheduler.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <utility>

namespace kestrun::load {
namespace asio = boost::asio;

namespace {
// Time settings beyond a century are clamped so that clock arithmetic cannot overflow.
constexpr std::chrono::seconds maxTime{100LL * 365 * 24 * 3600};

// The timed top-up starts missing passes this many at a time and reads the clock between
// batches, so that a huge user count cannot hold it past the end time.
constexpr std::int64_t topUpBatch = 256;

// How often a shard looks for passes that ended during its fade-in.
constexpr auto shardWatch = std::chrono::milliseconds(10);

// A user that replaces its pass at once yields its thread after this many passes in a row.
constexpr std::uint64_t yieldEvery = 64;

std::chrono::seconds clamped(std::chrono::seconds t) {
  return std::clamp(t, -maxTime, maxTime);
}

Scheduler::Clock::time_point after(Scheduler::Clock::time_point t, std::chrono::seconds d) {
  return t + clamped(d);
}
}  // namespace

std::int64_t shardUsers(const SchedulerSettings& s) {
  const std::int64_t count = std::max<std::int64_t>(1, s.shardCount);
  if (s.vusers <= s.shardIndex) return 0;
  return (s.vusers - s.shardIndex + count - 1) / count;
}

std::chrono::milliseconds fadeInMoment(const SchedulerSettings& s, std::int64_t user) {
  const std::int64_t fadeIn = clamped(s.fadeInTime).count();
  if (fadeIn <= 0 || s.vusers <= 0) return std::chrono::milliseconds(0);
  // The user's share of the fade-in, rounded down once: a delay rounded down per user would
  // be 0 with more users than milliseconds (all starting at once), and short by up to half
  // of the fade-in just above that.
  const auto whole = static_cast<__int128>(user + 1) * fadeIn * 1000 / s.vusers;
  return std::chrono::milliseconds(static_cast<std::int64_t>(whole));
}

std::int64_t threadShare(std::int64_t total, std::size_t index, std::size_t threads) {
  const auto n = static_cast<std::int64_t>(std::max<std::size_t>(1, threads));
  const auto i = static_cast<std::int64_t>(index);
  if (total <= i) return 0;
  return (total - i + n - 1) / n;
}

// One load thread's users. Its lock is taken by that thread's passes (a few times a pass) and
// now and then by a reader: it is never waited on for long, and never by two load threads.
struct alignas(64) Scheduler::Share {
  Share(asio::any_io_executor e, unsigned i, std::int64_t u)
      : ex(std::move(e)), index(i), users(u), timedGroup(ex) {}

  asio::any_io_executor ex;
  unsigned index;
  std::int64_t users;  // of the shard's users, the ones dealt to this thread

  mutable std::mutex mu;
  std::int64_t running = 0;    // guarded by mu
  std::int64_t launching = 0;  // guarded by mu; spawned, task not begun yet
  // Guarded by mu. Set for the timed phase: passes ending before timedEnd are replaced at once.
  bool replacing = false;
  Clock::time_point timedEnd;
  // Guarded by mu. Users with no pass left to run (their data ran out) are never replaced;
  // users whose pass ended wait in idle for the top-up, which starts them again by number.
  std::int64_t stopped = 0;
  std::vector<std::int64_t> idle;
  std::int64_t nextFresh = 0;  // this thread's count of users started at least once
  CompletionGroup timedGroup;
};

Scheduler::Scheduler(std::vector<asio::any_io_executor> threads, SchedulerSettings settings,
                     std::size_t steps, bool breakOnError, StepRunner runStep,
                     ResultRegistry& registry, std::function<void()> onLoadDone,
                     std::function<void(Failure)> onFatal)
    : PassScheduler(threads.at(0), steps, breakOnError, std::move(runStep), registry,
                    std::move(onLoadDone), std::move(onFatal)),
      ex_(threads.at(0)),
      settings_(settings),
      ownUsers_(shardUsers(settings)),
      fadeInGroup_(ex_),
      toppedUp_(ex_),
      drained_(ex_) {
  for (std::size_t i = 0; i < threads.size(); ++i)
    shares_.push_back(std::make_unique<Share>(threads[i], static_cast<unsigned>(i),
                                              threadShare(ownUsers_, i, threads.size())));
}

Scheduler::Scheduler(asio::any_io_executor ex, SchedulerSettings settings, std::size_t steps,
                     bool breakOnError, StepRunner runStep, ResultRegistry& registry,
                     std::function<void()> onLoadDone, std::function<void(Failure)> onFatal)
    : Scheduler(std::vector<asio::any_io_executor>{std::move(ex)}, settings, steps, breakOnError,
                std::move(runStep), registry, std::move(onLoadDone), std::move(onFatal)) {}

Scheduler::~Scheduler() = default;

std::int64_t Scheduler::runningVusers() const {
  std::int64_t n = 0;
  for (const auto& s : shares_) {
    std::lock_guard lock(s->mu);
    n += s->running;
  }
  return n;
}

std::int64_t Scheduler::stoppedUsers() const {
  std::int64_t n = 0;
  for (const auto& s : shares_) {
    std::lock_guard lock(s->mu);
    n += s->stopped;
  }
  return n;
}

std::int64_t Scheduler::activePasses() const {
  std::int64_t n = 0;
  for (const auto& s : shares_) {
    std::lock_guard lock(s->mu);
    n += s->running + s->launching;
  }
  return n;
}

void Scheduler::startPass(Share& share, CompletionGroup& group, std::int64_t user) {
  {
    std::lock_guard lock(share.mu);
    ++share.launching;
    ++share.nextFresh;
  }
  passes_.spawn(share.ex, group, doScenario(share, &group, user));
}

std::int64_t Scheduler::idleUser(Share& share) {
  if (!share.idle.empty()) {
    const std::int64_t user = share.idle.back();
    share.idle.pop_back();
    return user;
  }
  // The shard's k-th user is thread k mod n's.
  const auto k = static_cast<std::int64_t>(share.index) +
                 share.nextFresh++ * static_cast<std::int64_t>(shares_.size());
  return settings_.shardIndex + k * std::max<std::int64_t>(1, settings_.shardCount);
}

asio::awaitable<void> Scheduler::doScenario(Share& share, CompletionGroup* group,
                                            std::int64_t user) {
  // One record per user, reused by its passes: noting a step's outcome never allocates.
  ScenarioResult result;
  result.Steps.reserve(passes_.steps());
  // The user's HTTP/2 connections stay open from pass to pass, as its HTTP/1.1 ones do.
  std::optional<net::UserConnections> connections;
  if (passes_.userConnections()) connections.emplace();
  for (std::uint64_t passes = 1;; ++passes) {
    PassState state;
    state.thread = share.index;
    const bool runs = passes_.begin(user, state);
    {
      std::lock_guard lock(share.mu);
      --share.launching;
      if (runs)
        ++share.running;
      else
        ++share.stopped;
    }
    if (!runs) {
      group->done();
      co_return;
    }
    result.restart();
    state.connections = connections ? &*connections : nullptr;
    co_await passes_.run(result, state);
    bool replaced = false;
    {
      std::lock_guard lock(share.mu);
      --share.running;
      // Decided and counted under the lock that ends the thread's timed phase, so the timed
      // group's wait always includes the replacement; its place is taken before this pass
      // leaves the count, so the top-up never starts a second one for it.
      if (share.replacing && Clock::now() < share.timedEnd) {
        replaced = true;
        ++share.launching;
        share.timedGroup.add();
      } else {
        share.idle.push_back(user);
      }
    }
    passes_.finish(result, state, *group);
    if (!replaced) co_return;
    group = &share.timedGroup;
    // Now and then a user lets the others run first, so that passes which never wait on
    // anything cannot hold this thread. Not after every pass: that would idle every user for
    // a whole queue of other handlers between passes.
    if (passes % yieldEvery == 0) co_await asio::post(share.ex, asio::use_awaitable);
  }
}

asio::awaitable<void> Scheduler::run(Clock::time_point start) {
  using std::chrono::seconds;
  const seconds fadeIn = clamped(settings_.fadeInTime);
  const seconds period = settings_.period;
  const std::int64_t step = std::max<std::int64_t>(1, settings_.shardCount);
  const Clock::time_point fadeInEnd = after(start, fadeIn);
  bool atOnce = settings_.debug;
  const bool sharded = settings_.shardCount > 1;

  if (fadeIn > seconds(0)) setLog("fadeIn load");
  // `k` counts this shard's starts, `user` is the whole run's number of the user.
  for (std::int64_t k = 0, user = settings_.shardIndex; k < ownUsers_; ++k, user += step) {
    // Each start waits for its moment, not for a delay after the one before, so that the
    // shards of a run start their users as one process would.
    if (!atOnce) {
      const Clock::time_point at = start + fadeInMoment(settings_, user);
      // A shard's starts are a shard count apart: it waits in slices to see its passes end
      // about when one process, starting users that much more often, would.
      bool ended = false;
      while (!ended && Clock::now() < at) {
        const auto until = sharded ? std::min(at, Clock::now() + shardWatch) : at;
        asio::steady_timer timer(ex_, until);
        co_await timer.async_wait(asio::use_awaitable);
        ended = sharded && k > 0 && fadeIn > seconds(0) && activePasses() < k - (k - 1) / 20;
      }
      if (ended) {
        setLog("fadeIn time too long");
        if (period > seconds(0)) break;
        atOnce = true;
      }
    }
    startPass(*shares_[static_cast<std::size_t>(k) % shares_.size()], fadeInGroup_, user);
    if (Clock::now() > fadeInEnd && period > seconds(0)) {
      setLog("fadeIn time ended");
      break;
    }
    // Passes end before the rest have started: the fade-in is longer than the scenario.
    // Of the k + 1 passes started so far, more than one in twenty of the earlier ones has
    // already ended.
    if (fadeIn > seconds(0) && activePasses() + stoppedUsers() < k + 1 - k / 20) {
      setLog("fadeIn time too long");
      if (period > seconds(0)) break;
      atOnce = true;
    }
  }

  if (period > seconds(0)) co_await doTimeLoad(start);

  setLog("fadeOut load");
  co_await fadeInGroup_.wait();
  if (period < seconds(1)) onLoadDone_();
}

asio::awaitable<void> Scheduler::doTimeLoad(Clock::time_point start) {
  setLog("full load");
  const Clock::time_point end = after(start, settings_.period);
  for (auto& share : shares_) {
    drained_.add();
    passes_.spawn(share->ex, toppedUp_, doThreadTime(*share, end));
  }
  co_await toppedUp_.wait();
  setLog("fadeOut load");
  co_await drained_.wait();
  onLoadDone_();
}

asio::awaitable<void> Scheduler::doThreadTime(Share& share, Clock::time_point end) {
  {
    std::lock_guard lock(share.mu);
    share.replacing = true;
    share.timedEnd = end;
  }
  asio::steady_timer tick(share.ex);
  // Until the end time, or until none of the thread's users has a pass left to run.
  for (;;) {
    {
      std::lock_guard lock(share.mu);
      if (share.stopped >= share.users) break;
    }
    if (Clock::now() >= end) break;
    tick.expires_after(std::chrono::milliseconds(50));
    co_await tick.async_wait(asio::use_awaitable);
    co_await topUp(share, end);
  }
  {
    std::lock_guard lock(share.mu);
    share.replacing = false;
  }
  toppedUp_.done();
  co_await share.timedGroup.wait();
  drained_.done();
}

asio::awaitable<void> Scheduler::topUp(Share& share, Clock::time_point end) {
  std::vector<std::int64_t> users;
  // The first batch goes even past the end time: the last tick tops up once more.
  for (bool first = true;; first = false) {
    std::int64_t batch = 0;
    {
      std::lock_guard lock(share.mu);
      if (!first && Clock::now() >= end) co_return;
      // Passes spawned and not begun yet count too, so a busy machine never overshoots the
      // user count.
      batch = std::min(topUpBatch, share.users - share.stopped - share.running - share.launching);
      if (batch <= 0) co_return;
      share.launching += batch;
      users.clear();
      for (std::int64_t k = 0; k < batch; ++k) users.push_back(idleUser(share));
    }
    for (std::int64_t user : users)
      passes_.spawn(share.ex, share.timedGroup, doScenario(share, &share.timedGroup, user));
    if (batch < topUpBatch) co_return;
    // Lets the passes just started and the I/O run before the next batch.
    co_await asio::post(share.ex, asio::use_awaitable);
  }
}

}  // namespace kestrun::load
