// The whole engine under load against the local test server, failures mixed in.
#include <gtest/gtest.h>

#include <atomic>
#include <variant>

#include "load/load.h"
#include "support/test_server.h"

namespace {
using namespace kestrun;
using kestrun::testkit::Fault;
using kestrun::testkit::makeReply;
using kestrun::testkit::TestServer;

scenario::Entry entry(std::string method, std::string url, std::int64_t status = 200) {
  scenario::Entry e;
  e.Request.Method = std::move(method);
  e.Request.Url = std::move(url);
  e.Response.Status = status;
  e.Response.Content.MimeType = "text/html";
  return e;
}

void expectEveryRequestAccounted(const load::RegistryData& d) {
  const load::ScenarioResult& t = d.totals;
  EXPECT_EQ(t.StepOk + t.StepBad, t.Requests);
  EXPECT_EQ(static_cast<std::uint64_t>(t.ResponseGet + t.ResponsePut),
            t.Requests - t.NetworkFailed);
  EXPECT_EQ(d.scenarioTimesMs.size(), d.resId);
}

class Engine : public ::testing::TestWithParam<bool> {};

TEST_P(Engine, EveryRequestIsAccountedForUnderLoad) {
  const bool breakOnError = GetParam();
  TestServer server;
  server.handle("/page", makeReply(200, "<p>ok</p>"));
  server.handle("/missing", makeReply(404));
  auto cut = makeReply(200, "<p>never whole</p>");
  cut.fault = Fault::closeMidway;
  server.handle("/cut", cut);
  server.handle("/api", [](const auto& r) { return makeReply(201, r.body); });

  scenario::HARex cfg;
  cfg.Ex.Breakonerror = breakOnError;
  auto probed = entry("GET", server.url("/page"));
  probed.Xpath = "//table";
  auto post = entry("POST", server.url("/api"), 201);
  post.Request.PostData.Text = "a=1";
  post.Marker = "order";
  cfg.Log.Entries = {
      entry("GET", server.url("/page")),    post,
      entry("GET", server.url("/missing")), probed,
      entry("GET", server.url("/cut")),     entry("GET", "http://127.0.0.1:1/refused")};
  auto planned = load::makePlan(cfg);
  const load::Plan& plan = planned.value();

  load::ResultRegistry registry;
  std::atomic<std::uint64_t> samples{0};
  std::atomic<int> stops{0};
  load::LoadSettings settings{.vusers = 12,
                              .fadeIn = std::chrono::seconds(0),
                              .period = std::chrono::seconds(1),
                              .readTimeout = std::chrono::seconds(2),
                              .writeTimeout = std::chrono::seconds(2),
                              .debug = false,
                              .threads = 2};
  {
    load::Engine engine(plan, settings,
                        {.registry = registry,
                         .offerSample = [&](double) { return ++samples, true; },
                         .onFatal = [](Failure f) { FAIL() << f.text; }});
    ASSERT_TRUE(engine.start(load::Engine::Clock::now(), [&] { stops++; }).ok());
    engine.join();
  }
  EXPECT_EQ(stops, 1);
  auto r = registry.read();
  const load::ScenarioResult& t = r->totals;
  ASSERT_GT(r->resId, 12u);
  expectEveryRequestAccounted(*r);
  EXPECT_EQ(samples.load(), t.Requests);
  EXPECT_GT(t.BadFailed, 0u);
  EXPECT_GT(t.Success, 0u);
  if (breakOnError) {
    // Every pass stops at the 404, the third step.
    EXPECT_EQ(t.Requests, 3 * r->resId);
  } else {
    EXPECT_EQ(t.Requests, 6 * r->resId);
    EXPECT_EQ(t.NetworkFailed, 2 * r->resId);
    EXPECT_EQ(t.StepOk, 2 * r->resId);
  }
  EXPECT_EQ(r->markers.at("order").pack.Count, r->resId);
}

INSTANTIATE_TEST_SUITE_P(BreakOnError, Engine, ::testing::Bool());

}  // namespace
