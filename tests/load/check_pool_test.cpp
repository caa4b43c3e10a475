// XPath checks on their own threads: results as on the calling thread, a deadline that fails
// a runaway check and stops it, a stuck thread replaced, and a memory budget.
#include "load/check_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using kestrun::load::CheckPool;
using kestrun::xpath::CheckResult;

kestrun::xpath::Path compiled(std::string_view expression) {
  return *kestrun::xpath::compile(expression).path;
}

// Nested deeply enough that parsing it takes a good part of a second.
std::string slowPage() {
  std::string s;
  for (int i = 0; i < 20000; ++i) s += "<div>";
  return s;
}

struct Outcome {
  std::optional<CheckResult> result;
  std::string bodyAfter;
  int finishedAs = 0;  // 1 for the first check to finish, and so on
};

// Runs the checks at once on one I/O thread and waits for all of them.
std::vector<Outcome> runChecks(CheckPool& pool, std::vector<std::string> bodies,
                               const kestrun::xpath::Path& path,
                               std::vector<std::chrono::nanoseconds> limits) {
  std::vector<Outcome> out(bodies.size());
  int finished = 0;
  asio::io_context ioc;
  for (std::size_t i = 0; i < bodies.size(); ++i)
    asio::co_spawn(
        ioc,
        [&, i]() -> asio::awaitable<void> {
          out[i].result = co_await pool.check(bodies[i], path, limits[i]);
          out[i].bodyAfter = bodies[i];
          out[i].finishedAs = ++finished;
        },
        [](std::exception_ptr e) { ASSERT_FALSE(e); });
  ioc.run();
  return out;
}

// The same with one limit for all.
std::vector<Outcome> runChecks(CheckPool& pool, std::vector<std::string> bodies,
                               const kestrun::xpath::Path& path, std::chrono::nanoseconds limit) {
  const std::size_t n = bodies.size();
  return runChecks(pool, std::move(bodies), path, std::vector(n, limit));
}

TEST(CheckPool, GivesTheCheckResultAndTheBodyBack) {
  CheckPool pool(2);
  const std::string page = "<p class=x>hi</p>";
  auto out = runChecks(pool, {page, page, "<b>no</b>", ""}, compiled("//p[@class='x']"), 10s);
  for (int i : {0, 1}) {
    ASSERT_TRUE(out[i].result);
    EXPECT_FALSE(out[i].result->error);
    EXPECT_EQ(out[i].result->value, "hi");
    EXPECT_EQ(out[i].bodyAfter, page);
  }
  ASSERT_TRUE(out[2].result);
  EXPECT_EQ(out[2].result->error->Msg, "xpath not found");
  ASSERT_TRUE(out[3].result);
  EXPECT_EQ(out[3].result->error->Msg, "empty html");
  EXPECT_LE(pool.threads(), 2u);
}

TEST(CheckPool, RunawayChecksTimeOutWithinThePool) {
  CheckPool pool(2);
  const auto path = compiled("//p");
  auto out = runChecks(pool, std::vector<std::string>(5, slowPage()), path, 1ms);
  for (const auto& o : out) {
    EXPECT_FALSE(o.result);      // failed by the deadline
    EXPECT_EQ(o.bodyAfter, "");  // the body stayed with the check
  }
  EXPECT_LE(pool.threads(), 2u + CheckPool::maxAbandoned);
  // No limit: the same check runs to its end.
  out = runChecks(pool, {slowPage()}, path, 0ns);
  ASSERT_TRUE(out[0].result);
  EXPECT_EQ(out[0].result->error->Msg, "xpath not found");
  EXPECT_LE(pool.threads(), 2u);
}

// A check told to stop ends at once, in the parser or in the evaluation.
TEST(CheckPool, StopEndsTheCheck) {
  const std::atomic<bool> stop{true};
  EXPECT_EQ(kestrun::load::checkBody(slowPage(), compiled("//p"), &stop).error->Msg,
            "xpath check stopped");
}

TEST(CheckPool, ChecksShareTheMemoryBudget) {
  const std::string slow = slowPage();
  const auto path = compiled("//p");
  // Room for the slow check alone: the quick one waits for it.
  CheckPool narrow(2, kestrun::xpath::checkMemory(slow.size()));
  auto out = runChecks(narrow, {slow, "<p>quick</p>"}, path, 0ns);
  ASSERT_TRUE(out[1].result);
  EXPECT_EQ(out[1].result->value, "quick");
  EXPECT_EQ(out[1].finishedAs, 2);
  // Room for both: the quick one overtakes.
  CheckPool wide(2, 2 * kestrun::xpath::checkMemory(slow.size()));
  out = runChecks(wide, {slow, "<p>quick</p>"}, path, 0ns);
  EXPECT_EQ(out[1].finishedAs, 1);

  // A page that could never fit fails at once, its body given back; so does one the parser is
  // not given.
  CheckPool tiny(2, 1 << 20);
  out = runChecks(tiny, {"<p>x</p>"}, path, 10s);
  ASSERT_TRUE(out[0].result);
  EXPECT_EQ(out[0].result->error->Msg,
            "page too large for the xpath checks' memory budget (1 MiB)");
  EXPECT_EQ(out[0].bodyAfter, "<p>x</p>");
  out = runChecks(wide, {std::string(kestrun::xpath::maxCheckedPage + 1, 'x')}, path, 10s);
  ASSERT_TRUE(out[0].result);
  EXPECT_EQ(out[0].result->error->Msg, "page too large for an xpath check (over 32 MiB)");
}

// A page the same to the byte as one checked before with the same expression takes that
// check's result without running another; a page one byte off, another expression, another
// pool or an unfinished check runs again.
TEST(CheckPool, APageCheckedBeforeTakesItsResult) {
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto counting = [runs](std::string_view body, const kestrun::xpath::Path& p,
                         const std::atomic<bool>* stop) {
    ++*runs;
    return kestrun::load::checkBody(body, p, stop);
  };
  CheckPool pool(1, 1 << 30, counting);
  const auto name = compiled("//h1[@class='name']");
  const std::string tea = "<h1 class=name>Tea</h1>", tex = "<h1 class=name>Tex</h1>";
  struct Case {
    const char* why;
    CheckPool& pool;
    std::string body;
    kestrun::xpath::Path path;
    std::string value;  // or the error
    int runs;           // the checker's runs so far
  };
  CheckPool other(1, 1 << 30, counting);
  const Case cases[] = {
      {"first", pool, tea, name, "Tea", 1},
      {"same page", pool, tea, name, "Tea", 1},
      {"one byte off", pool, tex, name, "Tex", 2},
      {"the first again, after another", pool, tea, name, "Tea", 3},
      {"not found is a result too", pool, "<p>x</p>", name, "xpath not found", 4},
      {"and is kept", pool, "<p>x</p>", name, "xpath not found", 4},
      {"another expression", pool, tea, compiled("//h1"), "Tea", 5},
      {"another pool", other, tea, name, "Tea", 6},
  };
  for (const Case& c : cases) {
    auto out = runChecks(c.pool, {c.body}, c.path, 10s);
    ASSERT_TRUE(out[0].result) << c.why;
    EXPECT_EQ(out[0].result->error ? out[0].result->error->Msg : out[0].result->value, c.value)
        << c.why;
    EXPECT_EQ(out[0].bodyAfter, c.body) << c.why;
    EXPECT_EQ(runs->load(), c.runs) << c.why;
  }
  // A check that ran out of time left no result: the same page is checked again.
  CheckPool slow(1, 1 << 30, counting);
  const auto p = compiled("//p");
  EXPECT_FALSE(runChecks(slow, {slowPage()}, p, 1ms)[0].result);
  const int before = runs->load();
  EXPECT_TRUE(runChecks(slow, {slowPage()}, p, 0ns)[0].result);
  EXPECT_EQ(runs->load(), before + 1);
}

// A check that does not stop when told keeps its thread; the next check gets a new one.
TEST(CheckPool, AStuckThreadIsReplaced) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();  // the stuck thread may outlive this test
  CheckPool pool(
      1, 1 << 30,
      [gate](std::string_view body, const kestrun::xpath::Path& p, const std::atomic<bool>* stop) {
        if (body == "stuck") {
          std::unique_lock lock(gate->mu);
          gate->cv.wait(lock, [&] { return gate->open; });
        }
        return kestrun::load::checkBody(body, p, stop);
      });
  auto out = runChecks(pool, {"stuck", "<p>next</p>"}, compiled("//p"), {100ms, 60s});
  EXPECT_FALSE(out[0].result);
  ASSERT_TRUE(out[1].result);
  EXPECT_EQ(out[1].result->value, "next");
  EXPECT_EQ(pool.threads(), 2u);
  {
    std::lock_guard lock(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
}

}  // namespace
