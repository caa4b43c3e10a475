// The recording's cost per pass of five steps, without and with the results over time: what
// the series adds to each request on the load's hot path (Recorder::addPass with a window).
// Run under callgrind for counts that do not depend on the machine's load:
//   valgrind --tool=callgrind build/bench/series_cost --benchmark_min_time=0.2s
#include <benchmark/benchmark.h>

#include <chrono>

#include "results/recorder.h"

namespace {
using namespace kestrun::results;

constexpr std::size_t steps = 5;

void recordPasses(benchmark::State& state, bool series) {
  SeriesStore store(1'000'000'000, steps, true);
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  std::int64_t t = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  store.start(t, 0);
  Recorder recorder(steps, {"m"});
  if (series) recorder.recordSeries(store);
  ScenarioResult pass;
  pass.Steps.reserve(steps);
  for (auto _ : state) {
    pass.restart();
    for (std::uint32_t s = 0; s < steps; ++s) {
      StepOutcome o;
      o.step = s;
      o.micros = 200 + s * 37;
      t += 40'000;  // 25,000 requests a second
      o.endNs = t;
      pass.Steps.add(o);
    }
    recorder.addPass(pass);
  }
  recorder.flushSeries();
  state.SetItemsProcessed(state.iterations() * steps);
}

void withoutSeries(benchmark::State& state) {
  recordPasses(state, false);
}
void withSeries(benchmark::State& state) {
  recordPasses(state, true);
}
BENCHMARK(withoutSeries);
BENCHMARK(withSeries);

}  // namespace

BENCHMARK_MAIN();
