// The whole engine under load against the local test server, failures mixed in.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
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

// The causes recorded per step add up to the report's totals, and the histograms hold every
// timed response once.
void expectCausesAddUp(const load::Plan& plan, const results::Recorder& rec,
                       const load::RegistryData& d) {
  const load::ScenarioResult& t = d.totals;
  std::uint64_t network = 0, success = 0, bad = 0, stepBad = 0, timed = 0;
  for (std::size_t i = 0; i < plan.steps.size(); ++i) {
    const results::CauseCounts c = rec.steps()[i].causeCounts();
    network += c.networkFailed();
    success += c.success();
    bad += c.badFailed();
    stepBad += c.stepBad(static_cast<int>(plan.steps[i].entry->Response.Status));
    timed += rec.steps()[i].latency.count();
  }
  EXPECT_EQ(network, t.NetworkFailed);
  EXPECT_EQ(success, t.Success);
  EXPECT_EQ(bad, t.BadFailed);
  EXPECT_EQ(stepBad, t.StepBad);
  EXPECT_EQ(timed, t.Requests - t.NetworkFailed);
  EXPECT_EQ(rec.whole().count(), timed);
  EXPECT_EQ(rec.passes().count(), d.resId);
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
  std::optional<results::Recorder> recorded;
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
    recorded.emplace(engine.recorded());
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
  expectCausesAddUp(plan, *recorded, *r);
  ASSERT_EQ(recorded->markerNames(), std::vector<std::string>{"order"});
  EXPECT_EQ(recorded->markers()[0].count(), r->resId);
  const auto& steps = recorded->steps();
  EXPECT_EQ(steps[2].statuses[404], r->resId);
  if (!breakOnError) {
    using results::Cause;
    EXPECT_EQ(steps[3].causeCounts().of(Cause::probeFailed), r->resId);
    EXPECT_EQ(steps[4].causeCounts().of(Cause::connectionReset), r->resId);
    EXPECT_EQ(steps[5].causeCounts().of(Cause::connectionRefused), r->resId);
  }
}

INSTANTIATE_TEST_SUITE_P(BreakOnError, Engine, ::testing::Bool());

TEST(Engine, GatheredSamplesReachTheQueueOnceEachBeforeTheLoadEnds) {
  TestServer server;
  server.handle("/page", makeReply(200, "<p>ok</p>"));
  scenario::HARex cfg;
  cfg.Log.Entries.assign(3, entry("GET", server.url("/page")));
  const load::Plan plan = load::makePlan(cfg).value();
  load::ResultRegistry registry;
  std::mutex mu;
  std::uint64_t offered = 0, atStop = 0;
  std::size_t largest = 0;
  {
    load::Engine engine(
        plan, {.vusers = 8, .period = std::chrono::seconds(1), .threads = 3},
        {.registry = registry,
         .offerSample = [](double) { return ADD_FAILURE() << "offered alone", true; },
         .offerSamples =
             [&](std::span<const double> batch) {
               std::lock_guard lock(mu);
               offered += batch.size();
               largest = std::max(largest, batch.size());
               return true;
             },
         .onFatal = [](Failure f) { ADD_FAILURE() << f.text; }});
    ASSERT_TRUE(engine
                    .start(load::Engine::Clock::now(),
                           [&] {
                             std::lock_guard lock(mu);
                             atStop = offered;
                           })
                    .ok());
    engine.join();
  }
  const std::uint64_t requests = registry.read()->totals.Requests;
  EXPECT_GT(requests, 24u);
  EXPECT_EQ(atStop, requests);  // none left behind on a thread when the load ends
  EXPECT_EQ(offered, requests);
  EXPECT_LE(largest, 64u);
}

// `users` users replaying `steps` GETs that a server of their own answers at once.
struct TimedLoad {
  TestServer server;
  scenario::HARex cfg;
  load::Plan plan;
  load::ResultRegistry registry;
  std::optional<load::Engine> engine;
  std::uint64_t servedInTime = 0;  // requests the server had when the test time ended
  std::int64_t mostRunning = 0;    // highest running count sampled during the test time

  TimedLoad(std::size_t steps, std::int64_t users, std::int64_t seconds) {
    server.handle("/ok", makeReply(200, "ok"));
    cfg.Log.Entries.assign(steps, entry("GET", server.url("/ok")));
    plan = load::makePlan(cfg).value();
    load::LoadSettings settings{.vusers = users,
                                .fadeIn = std::chrono::seconds(0),
                                .period = std::chrono::seconds(seconds),
                                .readTimeout = std::chrono::seconds(2),
                                .writeTimeout = std::chrono::seconds(2),
                                .debug = false,
                                .threads = 2};
    engine.emplace(plan, settings,
                   load::LoadOutputs{.registry = registry,
                                     .offerSample = [](double) { return true; },
                                     .onFatal = [](Failure f) { ADD_FAILURE() << f.text; }});
  }
};

// Runs the load for `seconds`, sampling its running count every millisecond.
void runTimed(TimedLoad& l, std::int64_t seconds) {
  const auto start = load::Engine::Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  ASSERT_TRUE(l.engine->start(start, [] {}).ok());
  while (load::Engine::Clock::now() < end) {
    l.mostRunning = std::max(l.mostRunning, l.engine->runningVusers());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  l.servedInTime = l.server.requests();
  l.engine->join();
}

// Sanitizers slow every step by unsteady amounts, and a 2 s run under them holds only a few
// thousand answers, so their rates are compared loosely; still far from the 10 x 20 x 2 passes
// of users idling until the next tick.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr double rateTolerance = 0.5;
#else
constexpr double rateTolerance = 0.1;
#endif

// Mean time the server took to answer, in nanoseconds.
double meanAnswerNanos(const TimedLoad& l) {
  auto r = l.registry.read();
  return static_cast<double>(r->totals.ResponseTime) / static_cast<double>(r->totals.Requests);
}

TEST(TimedLoad, OneStepPassesGetWhatTheServerServesToAsManyConnections) {
  // What the server serves to 10 connections through this client in 2 s, measured with
  // 1,000-step passes whose ends hardly count. The machine is shared, so the answers may be
  // slower or faster in the next run: the capacity is scaled by the ratio of the mean answer
  // times, which moves with the machine's load while plain request rates swing far wider.
  TimedLoad reference(1000, 10, 2);
  runTimed(reference, 2);
  TimedLoad oneStep(1, 10, 2);
  runTimed(oneStep, 2);
  ASSERT_GT(reference.servedInTime, 1000u);
  const double capacity = static_cast<double>(reference.servedInTime) * meanAnswerNanos(reference) /
                          meanAnswerNanos(oneStep);
  // Replaced only at a 50 ms tick, 10 users would get about 10 x 20 x 2 = 400 passes.
  auto r = oneStep.registry.read();
  const auto passes = static_cast<double>(r->resId);
  EXPECT_GE(passes, (1 - rateTolerance) * capacity);
  EXPECT_LE(passes, (1 + rateTolerance) * capacity);
  EXPECT_EQ(r->totals.Success, r->resId);
  for (const TimedLoad* l : {&reference, &oneStep}) EXPECT_LE(l->mostRunning, 10);
  EXPECT_GE(oneStep.mostRunning, 9);
}

}  // namespace
