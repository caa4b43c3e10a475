// Costs the load pays per step and per pass outside the network: the sample offer (one per
// request, from every worker) and the registration of a finished pass.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "dashboard/sample_feed.h"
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

}  // namespace

BENCHMARK_MAIN();
