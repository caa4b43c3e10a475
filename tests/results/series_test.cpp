// The results per interval: the bucket layout, what a thread's window hands to the store
// (late steps included), the JSON round trip and the merge of shards bucket by bucket.
#include "results/series.h"

#include <gtest/gtest.h>

#include "results/merge.h"
#include "results/recorder.h"
#include "results/results_fixture.h"

namespace kestrun::results {
namespace {

// In nanoseconds, the unit of the outcomes' end times and of the store's interval length.
constexpr std::int64_t second = 1'000'000'000;

TEST(SeriesBuckets, CoverEveryValueOnceAndStayNarrow) {
  for (std::size_t b = 1; b < seriesBucketCount; ++b) {
    // Each bucket begins where the one before it ends, so there is neither a gap nor an overlap.
    EXPECT_EQ(seriesBucketStart(b), seriesBucketEnd(b - 1)) << b;
    if (b >= 8) {
      // From bucket 8 on, a bucket is at most an eighth of its start wide, which bounds the error
      // of a quantile read from it.
      EXPECT_LE(static_cast<double>(seriesBucketEnd(b) - seriesBucketStart(b)),
                0.125 * static_cast<double>(seriesBucketStart(b)) + 1e-9);
    }
  }
  for (std::int64_t v :
       {0L, 1L, 7L, 8L, 9L, 15L, 16L, 17L, 999L, 1000L, 123'456L, 3'600'000'000L}) {
    const std::size_t b = seriesBucket(v);
    EXPECT_LE(seriesBucketStart(b), v) << v;
    EXPECT_LT(v, seriesBucketEnd(b)) << v;
  }
  // Values outside the layout are clamped to the end buckets: a negative one to the first, 2^40
  // µs, over twelve days, to the last.
  EXPECT_EQ(seriesBucket(-5), 0u);
  EXPECT_EQ(seriesBucket(std::int64_t{1} << 40), seriesBucketCount - 1);
}

TEST(SeriesBuckets, QuantilesInterpolateWithinTheirBucket) {
  SeriesLatency l{};
  // With nothing counted the quantile is 0, not a division by zero.
  EXPECT_EQ(seriesQuantileUs(l, 0.99), 0.0);
  // 99 of the 100 values share one bucket, so the median and the 99th percentile stay inside it
  // and only the quantile 1.0 reaches the single value of 50 ms.
  l[seriesBucket(1000)] = 99;  // [1000, 1024)
  l[seriesBucket(50'000)] = 1;
  EXPECT_GE(seriesQuantileUs(l, 0.5), 992.0);
  EXPECT_LT(seriesQuantileUs(l, 0.5), 1024.0);
  EXPECT_LE(seriesQuantileUs(l, 0.99), 1024.0);
  EXPECT_GE(seriesQuantileUs(l, 1.0), 49'152.0);
}

// endNs is on the same clock as the store's origin, not relative to it. A good outcome keeps the
// default status fields, which the window test finds counted in the class of status 200.
StepOutcome outcome(std::uint32_t step, std::int64_t endNs, std::int64_t micros, bool failed) {
  StepOutcome o;
  o.step = step;
  o.endNs = endNs;
  o.micros = micros;
  o.failed = failed;
  if (failed) {
    o.byStatus = false;
    o.cause = Cause::readTimeout;
  }
  return o;
}

TEST(SeriesWindow, StepsLandInTheIntervalTheyEndedInWhateverTheOrderOfPasses) {
  const std::int64_t origin = 100 * second;
  // Intervals of one second, two steps, and latency buckets kept per step as well.
  SeriesStore store(second, 2, true);
  store.start(origin, 1'000'000);
  // Two windows on one store, as two threads would have.
  SeriesWindow a(store), b(store);

  StepOutcomes longPass, quick;
  longPass.reserve(2);
  quick.reserve(2);
  // A pass whose first step ended at 0.5 s and its last at 20.5 s: the first is long out of
  // the window by then.
  longPass.add(outcome(0, origin + second / 2, 400'000, false));
  longPass.add(outcome(1, origin + 20 * second + second / 2, 2'000, true));
  // One quick pass a second for 30 seconds, the even ones going to b and the odd ones to a.
  for (int k = 0; k < 30; ++k) {
    quick.clear();
    quick.add(outcome(0, origin + k * second + 2'000'000, 1'000, false));
    quick.add(outcome(1, origin + k * second + 3'000'000, 1'000, false));
    (k % 2 ? a : b).addPass(quick);
    // By now a has taken passes up to second 25, so both ends of the long pass, in seconds 0 and
    // 20, lie behind it.
    if (k == 25) a.addPass(longPass);
  }
  // Both windows must be flushed before the snapshot, or what they still hold would be absent from
  // it.
  a.flush();
  b.flush();
  const TimeSeries t = store.snapshot();
  ASSERT_EQ(t.size(), 30u);
  EXPECT_EQ(t.originUnixMs, 1'000'000);
  // Two steps of the quick pass and the long pass's first. The long pass counts as started here
  // and as ended in interval 20, by its first and last step.
  EXPECT_EQ(t.intervals[0].requests, 3u);
  EXPECT_EQ(t.intervals[0].passesStarted, 2u);
  EXPECT_EQ(t.intervals[0].latency[seriesBucket(400'000)], 1u);
  EXPECT_EQ(t.intervals[20].requests, 3u);
  EXPECT_EQ(t.intervals[20].failed, 1u);
  EXPECT_EQ(t.intervals[20].causes[static_cast<std::size_t>(Cause::readTimeout)], 1u);
  EXPECT_EQ(t.intervals[20].statusClasses[statusClass(200)], 2u);  // the quick pass's
  EXPECT_EQ(t.intervals[20].passesEnded, 2u);
  EXPECT_EQ(t.steps[1][20].failed, 1u);
  EXPECT_EQ(t.stepLatency[0][0][seriesBucket(400'000)], 1u);
  std::uint64_t requests = 0, started = 0, ended = 0;
  for (const IntervalTally& i : t.intervals) {
    requests += i.requests;
    started += i.passesStarted;
    ended += i.passesEnded;
  }
  // 30 quick passes and the long one, of two steps each: nothing was lost or counted twice on the
  // way.
  EXPECT_EQ(requests, 62u);
  EXPECT_EQ(started, 31u);
  EXPECT_EQ(ended, 31u);
}

TEST(SeriesWindow, StepsBeforeTheOriginCountInTheFirstInterval) {
  SeriesStore store(second, 1, false);
  store.start(10 * second, 0);
  SeriesWindow w(store);
  StepOutcomes p;
  p.reserve(1);
  // This step ended a second before the origin. Its offset is negative and must not become an
  // index.
  p.add(outcome(0, 9 * second, 5, false));
  w.addPass(p);
  w.flush();
  const TimeSeries t = store.snapshot();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t.intervals[0].requests, 1u);
  EXPECT_TRUE(t.stepLatency.empty());
}

// Builds three intervals whose request counts grow with scale, so that merged sums show which
// shard gave what: scale 2 has 2, 4 and 6 requests. Intervals 0 and 2 belong to step 0, interval 1
// to step 1.
TimeSeries sampleTimeline(std::int64_t originUnixMs, std::uint32_t scale) {
  TimeSeries t;
  t.intervalMs = 1000;
  t.originUnixMs = originUnixMs;
  t.steps.resize(2);
  t.stepLatency.resize(2);
  // Comes after the two steps have their rows, as nothing else here gives those rows their three
  // intervals.
  t.resize(3);
  for (std::uint32_t i = 0; i < 3; ++i) {
    t.intervals[i].requests = scale * (i + 1);
    t.intervals[i].failed = i;
    t.intervals[i].causes[static_cast<std::size_t>(Cause::connectionReset)] = i;
    t.intervals[i].statusClasses[statusClass(404)] = scale + i;
    t.intervals[i].passesStarted = scale;
    t.intervals[i].passesEnded = i;
    t.intervals[i].latency[seriesBucket(1000 * (i + 1))] = scale * (i + 1);
    t.samples[i] = {.bytesRead = 100u * scale, .bytesWritten = 10, .users = scale};
    t.steps[i % 2][i] = {.requests = scale * (i + 1), .failed = i};
    t.stepLatency[i % 2][i][seriesBucket(1000 * (i + 1))] = scale * (i + 1);
  }
  return t;
}

TEST(SeriesJson, ReadsBackWhatItWroteAndReadsTheEarlierSchema) {
  Summary s = testkit::sampleSummary();
  s.timeline = sampleTimeline(s.startUnixMs, 2);
  const std::string text = writeSummary(s);
  auto back = readSummary(text);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->timeline, s.timeline);
  EXPECT_EQ(writeSummary(*back), text);
  EXPECT_NE(text.find("\"p99_ms\""), std::string::npos);

  Summary old = testkit::sampleSummary();
  std::string v1 = writeSummary(old);
  // 11 is the length of the text searched for. The sample has no timeline, so only the schema
  // number needs to change.
  v1.replace(v1.find("\"schema\": 2"), 11, "\"schema\": 1");
  auto earlier = readSummary(v1);
  ASSERT_TRUE(earlier) << earlier.error().text;
  EXPECT_FALSE(earlier->timeline);

  // A bucket beyond the layout.
  std::string broken = text;
  const auto latency = broken.find("\"latency\": [", broken.find("\"bucket_ends_us\""));
  ASSERT_NE(latency, std::string::npos);
  // The search starts behind the outer bracket of the latency list, 12 characters long with its
  // key, and so finds the first interval's own list. The pair put in front there is bucket 999
  // with a count of 1.
  broken.insert(broken.find('[', latency + 12) + 1, "999, 1, ");
  auto refused = readSummary(broken);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("series.intervals.latency"), std::string::npos)
      << refused.error().text;
}

TEST(SeriesMerge, AddsTheShardsIntervalByInterval) {
  std::vector<ShardFile> files;
  for (std::int64_t i = 0; i < 3; ++i) {
    Summary s = testkit::sampleSummary();
    // All three summaries share one startUnixMs, so the shift of the third shard comes from its
    // timeline's origin alone.
    s.shard = ShardInfo{.index = i, .count = 3, .label = {}};
    // The third shard's intervals begin one interval later.
    s.timeline = sampleTimeline(1'000'000 + (i == 2 ? 1000 : 0), static_cast<std::uint32_t>(i + 1));
    files.push_back({"s" + std::to_string(i), s});
  }
  auto merged = mergeShards(files, false);
  ASSERT_TRUE(merged) << merged.error().text;
  ASSERT_TRUE(merged->timeline);
  const TimeSeries& m = *merged->timeline;
  // Intervals 0 to 2 of the first two shards, and the third's moved to 1 to 3.
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m.originUnixMs, 1'000'000);
  // Interval 1: the first two shards' second interval and the third's first.
  EXPECT_EQ(m.intervals[1].requests, 1u * 2 + 2u * 2 + 3u * 1);
  EXPECT_EQ(m.samples[1].users, 1 + 2 + 3);
  EXPECT_EQ(m.intervals[3].requests, 3u * 3);
  EXPECT_EQ(m.intervals[1].latency[seriesBucket(2000)], 1u * 2 + 2u * 2);
  EXPECT_EQ(m.intervals[1].latency[seriesBucket(1000)], 3u);
  // The third shard adds nothing here: what falls on this interval is its first one, which belongs
  // to step 0.
  EXPECT_EQ(m.steps[1][1].requests, 1u * 2 + 2u * 2);
  EXPECT_EQ(m.stepLatency.size(), 2u);
  auto back = readSummary(writeSummary(*merged));
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->timeline, merged->timeline);

  // A shard without the steps' buckets leaves the merge without them; another interval
  // length is refused.
  files[1].summary.timeline->stepLatency.clear();
  auto some = mergeShards(files, false);
  ASSERT_TRUE(some);
  EXPECT_TRUE(some->timeline->stepLatency.empty());
  // Counts over half a second cannot be laid onto intervals of a second, so the merge fails as a
  // whole, whereas missing step buckets only drop that part.
  files[1].summary.timeline->intervalMs = 500;
  EXPECT_FALSE(mergeShards(files, false));
}

TEST(SeriesBudget, StepBucketsOnlyWhenTheyFit) {
  EXPECT_TRUE(stepLatencyFits(10, 600));
  EXPECT_FALSE(stepLatencyFits(100, 3601));
  // A zero length is answered with false, though it would need no room.
  EXPECT_FALSE(stepLatencyFits(1, 0));
}

}  // namespace
}  // namespace kestrun::results
