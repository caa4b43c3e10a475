// Steps at steady state allocate nothing on the thread that runs them: requests, responses
// and their strings come back from the pools with their storage, coroutine frames from the
// thread's recycled blocks.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <new>
#include <variant>

#include "load/step.h"
#include "support/test_server.h"

namespace {
// Counts allocations made by the thread that sets the flag, not by the test server's threads.
thread_local bool counting = false;
thread_local long allocations = 0;
}  // namespace

// GCC sees boost's inlined clone() pair this malloc-based new with free and warns of a
// mismatch that is not there: both halves below are ours.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  if (counting) ++allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Asio takes coroutine frames and operations from aligned_alloc, kept per thread for reuse.
extern "C" void* aligned_alloc(std::size_t alignment, std::size_t n) {
  if (counting) ++allocations;
  void* p = nullptr;
  return posix_memalign(&p, alignment, n) == 0 ? p : nullptr;
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {
namespace asio = boost::asio;
using namespace kestrun;

TEST(StepAllocations, NoneOnceThePoolsAreWarm) {
  kestrun::testkit::TestServer server;
  server.fallback(
      [](const auto&) { return kestrun::testkit::makeReply(200, std::string(1000, 'x')); });
  scenario::HARex cfg;
  scenario::Entry e;
  e.Request.Method = "GET";
  e.Request.Url = "http://localhost:" + std::to_string(server.port()) +
                  "/catalogue/products/list/of/everything?page=2&sort=price";
  e.Request.Headers = {
      {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", ""},
      {"accept-language", "en-GB,en;q=0.9,fr;q=0.8,de;q=0.7", ""},
      {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120.0", ""},
      {"Sec-Ch-Ua-Platform-Version", "\"6.1.0-and-some-more\"", ""},
      {"Referer", "http://localhost/catalogue/products/list/of/everything?page=1", ""},
      {"Cookie", "session=abcdefghijklmnopqrstuvwxyz0123456789; preferred_theme=dark", ""}};
  e.Response.Status = 200;
  e.Response.Content.MimeType = "text/html";
  cfg.Log.Entries.assign(50, e);
  auto planned = load::makePlan(cfg);
  const load::Plan& plan = planned.value();

  asio::io_context ioc(1);
  net::Client client(ioc.get_executor(),
                     net::ClientSettings{.readTimeout = std::chrono::seconds(5),
                                         .writeTimeout = std::chrono::seconds(5),
                                         .maxConnsPerHost = 1});
  net::ExchangePool pool;
  load::StepEnv env{
      .client = client, .exchanges = pool, .offerSample = [](double) { return true; }};
  load::ScenarioResult result;
  long counted = -1;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        for (std::size_t i = 0; i < plan.steps.size(); ++i) {
          if (i == 10) counting = true;  // the first steps fill the pools
          co_await load::doStep(env, plan.steps[i], cfg, result);
        }
        counting = false;
        counted = allocations;
        client.stop();
      },
      [](std::exception_ptr ex) { ASSERT_FALSE(ex); });
  ioc.run();
  EXPECT_EQ(result.StepOk, 50u);
  EXPECT_EQ(counted, 0);
}

}  // namespace
