// XPath checks on their own threads: results as on the calling thread, a deadline that fails
// a runaway check, and never more threads than the pool has.
#include "load/check_pool.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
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
};

// Runs the checks at once on one I/O thread and waits for all of them.
std::vector<Outcome> runChecks(CheckPool& pool, std::vector<std::string> bodies,
                               const kestrun::xpath::Path& path, std::chrono::nanoseconds limit) {
  std::vector<Outcome> out(bodies.size());
  asio::io_context ioc;
  for (std::size_t i = 0; i < bodies.size(); ++i)
    asio::co_spawn(
        ioc,
        [&, i]() -> asio::awaitable<void> {
          out[i].result = co_await pool.check(bodies[i], path, limit);
          out[i].bodyAfter = bodies[i];
        },
        [](std::exception_ptr e) { ASSERT_FALSE(e); });
  ioc.run();
  return out;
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
  EXPECT_LE(pool.threads(), 2u);
  // No limit: the same check runs to its end.
  out = runChecks(pool, {slowPage()}, path, 0ns);
  ASSERT_TRUE(out[0].result);
  EXPECT_EQ(out[0].result->error->Msg, "xpath not found");
  EXPECT_LE(pool.threads(), 2u);
}

}  // namespace
