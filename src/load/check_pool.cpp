// The check pool's threads, queue and deadlines, and the replacement of a runaway check's thread.
#include "load/check_pool.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace kestrun::load {
namespace asio = boost::asio;

namespace {
constexpr int checkNice = 10;

std::atomic<std::uint64_t> poolIds{0};

// The results of this thread's recent checks. A check depends on the page and the expression
// alone, and the pages of a flow often come back byte for byte the same: such a page takes
// its earlier result instead of being parsed again (the parser costs some 50 ns a byte, the
// comparison a small fraction of that). Only finished checks are kept, per pool (a pool's
// checker and budget are its own), at most `maxEntries` pages of up to `maxBody` bytes.
class Memo {
 public:
  static Memo& local() {
    thread_local Memo memo;
    return memo;
  }

  const xpath::CheckResult* find(std::uint64_t pool, const xpath::Path& path,
                                 std::string_view body) const {
    for (const Entry& e : entries_) {
      if (e.is(pool, path) && e.body == body) return &e.result;
    }
    return nullptr;
  }

  void remember(std::uint64_t pool, const xpath::Path& path, std::string_view body,
                const xpath::CheckResult& r) noexcept {
    if (body.size() > maxBody) return;
    if (r.error && r.error->Msg != "xpath not found") return;  // stopped, out of memory...
    Entry* slot = nullptr;
    for (Entry& e : entries_) {
      if (e.is(pool, path)) slot = &e;
    }
    try {
      if (slot == nullptr && entries_.size() < maxEntries) slot = &entries_.emplace_back();
      if (slot == nullptr) {
        slot = &entries_[next_];
        next_ = (next_ + 1) % maxEntries;
      }
      slot->pool = pool;
      slot->path = path;
      slot->body.assign(body);
      slot->result = r;
    } catch (const std::bad_alloc&) {
      if (slot != nullptr) slot->path.reset();  // kept out rather than half written
    }
  }

 private:
  static constexpr std::size_t maxEntries = 8;
  static constexpr std::size_t maxBody = 256 * 1024;

  struct Entry {
    std::uint64_t pool = 0;
    // Held, so that no other expression can take this one's address while it is here.
    std::optional<xpath::Path> path;
    std::string body;
    xpath::CheckResult result;

    bool is(std::uint64_t p, const xpath::Path& x) const {
      return pool == p && path && &path->impl() == &x.impl();
    }
  };
  std::vector<Entry> entries_;
  std::size_t next_ = 0;
};
}  // namespace

// One check: shared by the waiting step, its deadline and the pool thread, whichever is last.
struct CheckPool::Job {
  Job(const xpath::Path& p, asio::any_io_executor ex) : path(p), work(asio::make_work_guard(ex)) {}

  std::string body;
  xpath::Path path;
  xpath::CheckResult result;           // written by the pool thread before it finishes the job
  std::atomic<bool> abandoned{false};  // also tells the check to stop
  std::size_t cost = 0;                // of the memory budget, while it runs
  bool running = false;                // guarded by the pool's mu
  bool stuck = false;                  // past its deadline while running; guarded likewise

  // Resumes the waiting step once: with true from the pool thread, with false from the
  // deadline. The later of the two finds the handler gone and does nothing.
  void finish(bool inTime) {
    asio::any_completion_handler<void(bool)> h;
    {
      std::lock_guard lock(mu);
      if (!handler) return;
      h.swap(handler);  // this Boost's move assignment recurses; swap does not
    }
    if (!inTime) abandoned.store(true);
    // The step may end and drop this job as soon as the post is made: use only locals then.
    auto held = std::move(work);
    asio::post(held.get_executor(), [h = std::move(h), inTime]() mutable { std::move(h)(inTime); });
    held.reset();
  }

  std::mutex mu;
  asio::any_completion_handler<void(bool)> handler;  // guarded by mu
  // Keeps a context that runs on one thread from running dry while the check is away.
  asio::executor_work_guard<asio::any_io_executor> work;
};

struct CheckPool::Shared {
  Shared(unsigned max, std::size_t budget, Checker checker)
      : maxThreads(max < 1 ? 1 : max), budget(budget), checker(std::move(checker)) {}

  const std::uint64_t id = ++poolIds;
  const unsigned maxThreads;
  const std::size_t budget;
  const Checker checker;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Job>> queue;  // guarded by mu
  unsigned threads = 0;                    // guarded by mu
  unsigned idle = 0;                       // guarded by mu
  unsigned stuck = 0;                      // threads held past a deadline; guarded by mu
  std::size_t inUse = 0;                   // of the budget; guarded by mu
  bool stopping = false;                   // guarded by mu

  // The queue is served in order: the next job starts once the budget has room for it.
  bool nextFits() const { return !queue.empty() && queue.front()->cost <= budget - inUse; }
  bool surplus() const { return threads > maxThreads + stuck; }

  static void work(std::shared_ptr<Shared> self) {
    // Below the I/O threads: when the cores are busy, the load's reads and their timings come
    // first and the checks take what is left (a check still has its read time-out to finish).
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), checkNice);
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(self->mu);
        ++self->idle;
        self->cv.wait(lock, [&] { return self->stopping || self->surplus() || self->nextFits(); });
        --self->idle;
        if (self->surplus() || !self->nextFits()) {
          --self->threads;
          return;
        }
        job = std::move(self->queue.front());
        self->queue.pop_front();
        job->running = true;
        self->inUse += job->cost;
      }
      // A step that gave up just before its job came up has told it to stop.
      job->result = self->checker(job->body, job->path, &job->abandoned);
      job->finish(true);
      bool others = false;
      {
        std::lock_guard lock(self->mu);
        job->running = false;
        self->inUse -= job->cost;
        if (job->stuck) --self->stuck;
        // The budget has room again for a queued job, or a thread replaced this one and is
        // now one too many. Otherwise the idle threads are left asleep: waking them all for
        // every check cost more than the check's hand-off itself.
        others = !self->queue.empty() || job->stuck;
      }
      if (others) self->cv.notify_all();
    }
  }

  // Starts a thread when the queue has more jobs than free threads. Called with mu held.
  void startIfNeeded() {
    if (queue.size() <= idle || threads >= maxThreads + stuck) return;
    try {
      std::thread(work, shared_from(this)).detach();
      ++threads;
    } catch (const std::system_error&) {
      // The system will not start another thread: the ones there are take the job.
    }
  }

  // Queues the job. False when no thread runs at all.
  bool submit(std::shared_ptr<Job> job) {
    {
      std::lock_guard lock(mu);
      queue.push_back(std::move(job));
      startIfNeeded();
      if (threads == 0) {
        queue.pop_back();
        return false;
      }
    }
    // All idle threads wait for the same thing: one of them takes the job, if it fits. Told
    // after the lock is let go, so that it does not wake only to wait for the lock.
    cv.notify_one();
    return true;
  }

  // The step gave up on the job. A queued job leaves the queue at once, with its body: the
  // bodies of steps that timed out behind busy threads are not kept. A running one has been
  // told to stop; should it not stop, its thread is replaced, so that one runaway check
  // cannot starve the others.
  void onDeadline(const std::shared_ptr<Job>& job) {
    std::shared_ptr<Job> gone;  // freed outside the lock
    {
      std::lock_guard lock(mu);
      auto it = std::find(queue.begin(), queue.end(), job);
      if (it != queue.end()) {
        gone = std::move(*it);
        queue.erase(it);
      } else if (job->running && !job->stuck && stuck < CheckPool::maxAbandoned) {
        job->stuck = true;
        ++stuck;
        startIfNeeded();
      }
    }
    cv.notify_all();  // the queue's head may have changed
  }

  // Set once by the pool, so that threads hold the state they use.
  std::weak_ptr<Shared> self;
  static std::shared_ptr<Shared> shared_from(Shared* s) { return s->self.lock(); }
};

xpath::CheckResult checkBody(std::string_view body, const xpath::Path& path,
                             const std::atomic<bool>* stop) {
  try {
    return xpath::GetByXpath(body, path, stop);
  } catch (const std::bad_alloc&) {
    return xpath::CheckResult{{}, xpath::MyErr{"out of memory in the xpath check"}};
  } catch (const std::exception& e) {
    return xpath::CheckResult{{}, xpath::MyErr{e.what()}};
  }
}

CheckPool::CheckPool(unsigned maxThreads, std::size_t memoryBudget, Checker checker)
    : shared_(std::make_shared<Shared>(maxThreads, memoryBudget, std::move(checker))) {
  shared_->self = shared_;
}

CheckPool::~CheckPool() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->stopping = true;
  }
  shared_->cv.notify_all();
}

unsigned CheckPool::threads() const {
  std::lock_guard lock(shared_->mu);
  return shared_->threads;
}

asio::awaitable<std::optional<xpath::CheckResult>> CheckPool::check(
    std::string& body, const xpath::Path& path, std::chrono::nanoseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  // Refused at once, without waiting: a page the parser is not given, and one that could
  // never fit in the budget.
  if (body.size() > xpath::maxCheckedPage) co_return checkBody(body, path);
  const std::size_t cost = xpath::checkMemory(body.size());
  if (cost > shared_->budget) {
    co_return xpath::CheckResult{
        {},
        xpath::MyErr{"page too large for the xpath checks' memory budget (" +
                     std::to_string(shared_->budget >> 20) + " MiB)"}};
  }
  if (const xpath::CheckResult* known = Memo::local().find(shared_->id, path, body)) {
    co_return *known;
  }
  auto job = std::make_shared<Job>(path, ex);
  job->cost = cost;
  job->body.swap(body);
  asio::steady_timer deadline(ex);
  const bool inTime = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [&](auto handler) {
        {
          asio::any_completion_handler<void(bool)> erased(std::move(handler));
          std::lock_guard lock(job->mu);
          job->handler.swap(erased);
        }
        // The deadline is armed before the job can finish, so the timer is left alone once
        // the step may have resumed on another thread.
        if (limit.count() > 0) {
          deadline.expires_after(limit);
          deadline.async_wait([job, shared = shared_](boost::system::error_code ec) {
            if (ec) return;
            job->finish(false);
            shared->onDeadline(job);
          });
        }
        if (!shared_->submit(job)) {
          auto keep = job;  // the step may end while finish() returns
          keep->result = shared_->checker(keep->body, keep->path, nullptr);
          keep->finish(true);
        }
      },
      asio::use_awaitable);
  deadline.cancel();
  if (!inTime) co_return std::nullopt;
  body.swap(job->body);
  Memo::local().remember(shared_->id, path, body, job->result);
  co_return std::move(job->result);
}

}  // namespace kestrun::load
