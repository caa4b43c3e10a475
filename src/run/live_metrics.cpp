// The series' totals as points: counters, cumulative buckets at the exported bounds, users.
#include "run/live_metrics.h"

#include <cstdio>

namespace kestrun::run {

// Turns one reading of the series' totals into Prometheus points, with every count cast to double.
// exportedBuckets picks which series buckets end at a sent bound, and livePoints adds up the
// buckets between those bounds into running sums. Nothing is kept between calls, so a push carries
// the full totals again and does not depend on an earlier one having arrived.
std::vector<std::pair<std::size_t, double>> exportedBuckets() {
  std::vector<std::pair<std::size_t, double>> out;
  // Bucket b's end is a bound; from 64 µs (bucket 31 ends there) every fourth one.
  for (std::size_t b = results::seriesBucket(63); b < results::seriesBucketCount; b += 4)
    out.emplace_back(b, static_cast<double>(results::seriesBucketEnd(b)) / 1e6);
  return out;
}

std::vector<prometheus::Point> livePoints(const results::SeriesTotals& t, const MetricLabels& l) {
  using prometheus::Labels;
  const Labels base = {{"run", l.run}, {"shard", l.shard}};
  auto with = [&](Labels more) {
    more.insert(more.begin(), base.begin(), base.end());
    return more;
  };
  std::vector<prometheus::Point> out;
  // Steps are numbered from 1 in the label, so index 0 becomes "1". The caller must keep s below
  // l.steps.size().
  auto stepLabels = [&](std::size_t s) {
    return with({{"step", std::to_string(s + 1)},
                 {"method", l.steps[s].method},
                 {"marker", l.steps[s].marker}});
  };
  for (std::size_t s = 0; s < t.steps.size() && s < l.steps.size(); ++s) {
    const Labels step = stepLabels(s);
    out.push_back({"kestrun_requests_total", step, static_cast<double>(t.steps[s].requests)});
    out.push_back({"kestrun_failed_steps_total", step, static_cast<double>(t.steps[s].failed)});
  }
  for (std::size_t c = 0; c < results::causeCount; ++c)
    out.push_back({"kestrun_failures_total", with({{"cause", std::string(results::causeNames[c])}}),
                   static_cast<double>(t.causes[c])});
  for (std::size_t c = 0; c < results::statusClassNames.size(); ++c)
    out.push_back({"kestrun_responses_total",
                   with({{"status_class", std::string(results::statusClassNames[c])}}),
                   static_cast<double>(t.statusClasses[c])});
  out.push_back({"kestrun_bytes_read_total", base, static_cast<double>(t.bytesRead)});
  out.push_back({"kestrun_bytes_written_total", base, static_cast<double>(t.bytesWritten)});
  out.push_back({"kestrun_users", base, static_cast<double>(t.users)});

  // Cumulative buckets at the exported bounds, +Inf and the count.
  auto histogram = [&](const std::string& name, const auto& latency, const Labels& labels) {
    std::uint64_t below = 0, total = 0;
    for (std::uint64_t n : latency) total += n;
    // Both next and below carry over from bound to bound, so a bucket is added once; this relies
    // on the bounds ascending. With 3 responses up to the first bound, 2 more up to the second and
    // 1 past the last, the points read 3, then 5 from there on, and +Inf reads 6.
    std::size_t next = 0;
    for (const auto& [bucket, bound] : exportedBuckets()) {
      for (; next <= bucket; ++next) below += latency[next];
      char le[32];
      std::snprintf(le, sizeof le, "%.6g", bound);
      Labels withLe = labels;
      withLe.emplace_back("le", le);
      out.push_back({name + "_bucket", withLe, static_cast<double>(below)});
    }
    Labels inf = labels;
    inf.emplace_back("le", "+Inf");
    // Uses total, not below, which lacks the responses slower than the last exported bound.
    out.push_back({name + "_bucket", inf, static_cast<double>(total)});
    out.push_back({name + "_count", labels, static_cast<double>(total)});
  };
  histogram("kestrun_response_time_seconds", t.latency, base);
  // Adds nothing when stepLatency is empty.
  for (std::size_t s = 0; s < t.stepLatency.size() && s < l.steps.size(); ++s)
    histogram("kestrun_step_response_time_seconds", t.stepLatency[s], stepLabels(s));
  return out;
}

}  // namespace kestrun::run
