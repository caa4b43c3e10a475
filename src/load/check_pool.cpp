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
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace kestrun::load {
namespace asio = boost::asio;

namespace {
constexpr int checkNice = 10;
}  // namespace

// One check: shared by the waiting step, its deadline and the pool thread, whichever is last.
struct CheckPool::Job {
  Job(const xpath::Path& p, asio::any_io_executor ex) : path(p), work(asio::make_work_guard(ex)) {}

  std::string body;
  xpath::Path path;
  xpath::CheckResult result;  // written by the pool thread before it finishes the job
  std::atomic<bool> abandoned{false};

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
  explicit Shared(unsigned max) : maxThreads(max < 1 ? 1 : max) {}

  const unsigned maxThreads;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Job>> queue;  // guarded by mu
  unsigned threads = 0;                    // guarded by mu
  unsigned idle = 0;                       // guarded by mu
  bool stopping = false;                   // guarded by mu

  static void work(std::shared_ptr<Shared> self) {
    // Below the I/O threads: when the cores are busy, the load's reads and their timings come
    // first and the checks take what is left (a check still has its read time-out to finish).
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), checkNice);
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(self->mu);
        ++self->idle;
        self->cv.wait(lock, [&] { return self->stopping || !self->queue.empty(); });
        --self->idle;
        if (self->queue.empty()) {
          --self->threads;
          return;
        }
        job = std::move(self->queue.front());
        self->queue.pop_front();
      }
      if (job->abandoned.load()) continue;  // its step gave up before it came up
      job->result = checkBody(job->body, job->path);
      job->finish(true);
    }
  }

  // Queues the job, starting a thread when none is free. False when no thread runs at all.
  bool submit(std::shared_ptr<Job> job) {
    std::lock_guard lock(mu);
    queue.push_back(std::move(job));
    if (queue.size() > idle && threads < maxThreads) {
      try {
        std::thread(work, shared_from(this)).detach();
        ++threads;
      } catch (const std::system_error&) {
        // The system will not start another thread: the ones there are take the job.
      }
    }
    if (threads == 0) {
      queue.pop_back();
      return false;
    }
    cv.notify_one();
    return true;
  }

  // A job whose step gave up leaves the queue at once, with its body: while runaway checks
  // hold every thread, the bodies of the steps that timed out behind them are not kept.
  void drop(const std::shared_ptr<Job>& job) {
    std::shared_ptr<Job> gone;  // freed outside the lock
    {
      std::lock_guard lock(mu);
      auto it = std::find(queue.begin(), queue.end(), job);
      if (it == queue.end()) return;
      gone = std::move(*it);
      queue.erase(it);
    }
  }

  // Set once by the pool, so that threads hold the state they use.
  std::weak_ptr<Shared> self;
  static std::shared_ptr<Shared> shared_from(Shared* s) { return s->self.lock(); }
};

xpath::CheckResult checkBody(std::string_view body, const xpath::Path& path) {
  try {
    return xpath::GetByXpath(body, path);
  } catch (const std::exception& e) {
    return xpath::CheckResult{{}, xpath::MyErr{e.what()}};
  }
}

CheckPool::CheckPool(unsigned maxThreads) : shared_(std::make_shared<Shared>(maxThreads)) {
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
  auto job = std::make_shared<Job>(path, ex);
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
            shared->drop(job);
          });
        }
        if (!shared_->submit(job)) {
          auto keep = job;  // the step may end while finish() returns
          keep->result = checkBody(keep->body, keep->path);
          keep->finish(true);
        }
      },
      asio::use_awaitable);
  deadline.cancel();
  if (!inTime) co_return std::nullopt;
  body.swap(job->body);
  co_return std::move(job->result);
}

}  // namespace kestrun::load
