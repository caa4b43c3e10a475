// series_size [seconds] [steps] [buckets-per-interval]
// The size of the results over time for a long run: fills a series of `seconds` one-second
// intervals and `steps` steps (every step answering in each interval, its responses spread
// over `buckets-per-interval` latency buckets), then prints the bytes the store holds and the
// bytes of the JSON summary that carries it. Defaults: one hour, 100 steps, 40 buckets.
#include <cstdio>
#include <cstdlib>

#include "results/series.h"
#include "results/summary.h"

int main(int argc, char** argv) {
  using namespace kestrun::results;
  const std::size_t seconds = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 3600;
  const std::size_t steps = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100;
  const std::size_t spread = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 40;
  const bool stepLatency = stepLatencyFits(steps, static_cast<std::int64_t>(seconds));

  TimeSeries t;
  t.steps.resize(steps);
  if (stepLatency) t.stepLatency.resize(steps);
  t.resize(seconds);
  for (std::size_t i = 0; i < seconds; ++i) {
    IntervalTally& x = t.intervals[i];
    x.requests = 123'456;
    x.failed = 12;
    x.causes[1] = 12;
    x.passesStarted = x.passesEnded = 1234;
    for (std::size_t b = 0; b < spread; ++b)
      x.latency[80 + b] = 1000 + static_cast<std::uint32_t>(b);
    t.samples[i] = {.bytesRead = 123'456'789, .bytesWritten = 12'345'678, .users = 1000};
    for (std::size_t s = 0; s < steps; ++s) {
      t.steps[s][i] = {.requests = 1234, .failed = 1};
      if (stepLatency)
        for (std::size_t b = 0; b < spread; ++b) t.stepLatency[s][i][80 + b] = 10;
    }
  }
  const std::size_t memory =
      seconds * (sizeof(IntervalTally) + sizeof(IntervalSample) + steps * sizeof(StepInterval) +
                 (stepLatency ? steps * sizeof(SeriesLatency) : 0));
  Summary s;
  s.timeline = std::move(t);
  const std::string json = writeSummary(s);
  std::printf("%zu s, %zu steps (step buckets %s): store %.1f MB, JSON %.1f MB\n", seconds, steps,
              stepLatency ? "kept" : "left out", static_cast<double>(memory) / 1e6,
              static_cast<double>(json.size()) / 1e6);
}
