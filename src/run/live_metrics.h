// The run's series as Prometheus metrics: counters, histogram buckets and users running.
// Internal to src/run: not for use outside it.
// Counters and buckets are cumulative from the run's start; every point is labelled with the run
// and the shard.
#pragma once

#include <string>
#include <vector>

#include "prometheus/exporter.h"
#include "results/series.h"

namespace kestrun::run {

struct MetricLabels {
  std::string run;    // the same for every shard of one run: its start
  std::string shard;  // "I/N"
  struct Step {
    std::string method, marker;
  };
  std::vector<Step> steps;
};

// The bucket bounds the histogram is sent with, in seconds: every fourth bound of the series'
// buckets (two per power of two) from 64 µs, so a quantile lands within a bucket as wide.
std::vector<std::pair<std::size_t, double>> exportedBuckets();

std::vector<prometheus::Point> livePoints(const results::SeriesTotals& totals,
                                          const MetricLabels& labels);

}  // namespace kestrun::run
