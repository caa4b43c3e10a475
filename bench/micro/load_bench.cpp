// Costs the load pays per step and per pass outside the network: the sample offer (one per
// request, from every worker), the registration of a finished pass and an XPath check's trip
// to the check pool and back.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "dashboard/sample_feed.h"
#include "load/check_pool.h"
#include "load/registry.h"

namespace {
using namespace kestrun;

// One reader drains while the benchmark threads offer, as during a run.
dashboard::SampleQueue& feed() {
  static auto* q = [] {
    auto* queue = new dashboard::SampleQueue(1ULL << 32);
    auto* buffer = new dashboard::SampleBuffer;
    std::thread([queue, buffer] { dashboard::readSamples(*queue, *buffer); }).detach();
    std::thread([buffer] {
      for (;;) {
        buffer->takeNew();  // the dashboard's once-a-second take, much more often
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }).detach();
    return queue;
  }();
  return *q;
}

void BM_SampleOffer(benchmark::State& state) {
  dashboard::SampleQueue& q = feed();
  for (auto _ : state) benchmark::DoNotOptimize(q.offer(12.0));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SampleOffer)->Threads(1)->Threads(2)->UseRealTime();

void BM_AddToResults(benchmark::State& state) {
  load::ResultRegistry reg;
  load::ScenarioResult r;
  r.Requests = 10;
  r.StepOk = 10;
  r.ResponseTime = 12'345'678;
  r.Markers = {{"home", 1'000'000}, {"login", 2'000'000}, {"cart", 3'000'000}};
  for (auto _ : state) benchmark::DoNotOptimize(reg.addToResults(r));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddToResults);

// A small product page, as in a multi-step flow: the check's fixed costs weigh most there.
std::string productPage(std::uint64_t n) {
  return "<!doctype html><html><head><title>Tea</title></head><body><div id='main'>"
         "<h1 class='name'>Tea</h1><span class='price'>4.20</span></div><p>" +
         std::string(600, 's') + "</p><!-- " + std::to_string(n) + " --></body></html>\n";
}

// One check at a time from an I/O thread through the pool, in the process's CPU time (the
// pool's thread included). First argument 0: every page new (each parsed), 1: the same page
// each time; second: the pool's threads.
void BM_CheckThroughPool(benchmark::State& state) {
  namespace asio = boost::asio;
  load::CheckPool pool(static_cast<unsigned>(state.range(1)));
  const auto path = *xpath::compile("//h1[@class='name']").path;
  asio::io_context ioc;
  std::uint64_t n = 0;
  std::string body;
  for (auto _ : state) {
    body = productPage(state.range(0) != 0 ? 0 : ++n);
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          auto r = co_await pool.check(body, path, std::chrono::seconds(10));
          if (!r || r->error) state.SkipWithError("wrong result");
        },
        asio::detached);
    ioc.run();
    ioc.restart();
  }
}
BENCHMARK(BM_CheckThroughPool)
    ->Args({0, 1})
    ->Args({0, 2})
    ->Args({1, 2})
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// The same new pages checked on the calling thread: the check's own cost.
void BM_CheckHere(benchmark::State& state) {
  const auto path = *xpath::compile("//h1[@class='name']").path;
  std::uint64_t n = 0;
  for (auto _ : state) {
    auto r = load::checkBody(productPage(++n), path);
    if (r.error) state.SkipWithError("wrong result");
  }
}
BENCHMARK(BM_CheckHere);

}  // namespace

BENCHMARK_MAIN();
