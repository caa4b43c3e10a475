/*
 * Checks how per-pass results are folded into running totals, per-marker records and per-pass
 * series, and how they are read back. Small helpers build passes with known times, which the tests
 * register and then compare with what read() or totals() returns. Times go in as nanoseconds,
 * while the sample series come out in whole milliseconds. The later tests register under several
 * thread indexes, first in a fixed order from one thread, then from four real threads while the
 * main thread keeps reading.
 */
#include "load/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace {
using namespace kestrun::load;

// Two passes, one with two markers, one with one.
void addTwoPasses(ResultRegistry& reg) {
  ScenarioResult a;
  a.Requests = 3;
  a.StepOk = 2;
  a.StepBad = 1;
  // One nanosecond short of 4 ms, so this pass's sample is 3 while the total keeps all 7'999'999
  // ns of both passes.
  a.ResponseTime = 3'999'999;
  a.Markers = {{"login", 1'999'999}, {"cart", 5'000'000}};
  ScenarioResult b;
  b.Requests = 2;
  b.ResponseTime = 4'000'000;
  b.Markers = {{"login", 1'999'999}};
  // The return value counts the passes registered so far, this one included.
  EXPECT_EQ(reg.addToResults(a), 1u);
  EXPECT_EQ(reg.addToResults(b), 2u);
}

TEST(ResultRegistry, FoldsPassesIntoTotalsAndKeepsPerPassSamples) {
  ResultRegistry reg;
  addTwoPasses(reg);
  auto r = reg.read();
  EXPECT_EQ(r->resId, 2u);
  EXPECT_EQ(r->totals.Requests, 5u);
  EXPECT_EQ(r->totals.StepOk + r->totals.StepBad, 3u);
  EXPECT_EQ(r->totals.ResponseTime, 7'999'999);
  EXPECT_EQ(r->scenarioTimesMs, (std::vector<std::int64_t>{3, 4}));  // truncated per pass
  const MarkerRecord& login = r->markers.at("login");
  EXPECT_EQ(login.pack.Count, 2u);
  EXPECT_EQ(login.pack.Duration, 3'999'998);
  // Each 1'999'999 ns truncates to 1 before it is stored; truncating the 3'999'998 ns sum instead
  // would give 3.
  EXPECT_EQ(login.samplesMs, (std::vector<std::int64_t>{1, 1}));
  EXPECT_EQ(r->markers.at("cart").pack.Count, 1u);
  EXPECT_EQ(r->passEndNs.size(), 2u);
}

TEST(ResultRegistry, WithoutSeriesOnlyTheTotalsGrow) {
  ResultRegistry kept, totalsOnly;
  // Set before the first pass is added, so no series entry exists when the checks run.
  totalsOnly.keepSeries(false);
  addTwoPasses(kept);
  addTwoPasses(totalsOnly);
  auto k = kept.read();
  auto t = totalsOnly.read();
  EXPECT_EQ(t->resId, k->resId);
  EXPECT_EQ(t->totals.Requests, k->totals.Requests);
  EXPECT_EQ(t->totals.ResponseTime, k->totals.ResponseTime);
  EXPECT_TRUE(t->scenarioTimesMs.empty());
  EXPECT_TRUE(t->passEndNs.empty());
  ASSERT_EQ(t->markers.size(), 2u);  // the console report lists every marker's average
  for (const auto& [name, rec] : t->markers) {
    EXPECT_EQ(rec.pack.Count, k->markers.at(name).pack.Count) << name;
    EXPECT_EQ(rec.pack.Duration, k->markers.at(name).pack.Duration) << name;
    EXPECT_TRUE(rec.samplesMs.empty() && rec.passes.empty()) << name;
  }
}

ScenarioResult passOf(std::int64_t ms, const char* marker = nullptr) {
  ScenarioResult r;
  r.Requests = 1;
  r.ResponseTime = ms * 1'000'000;
  if (marker != nullptr) r.Markers = {{marker, ms * 1'000'000}};
  return r;
}

// Passes ending on different threads come back in the order they ended, their markers'
// places among all passes renumbered in that order.
TEST(ResultRegistry, ThreadsShardsMergeInTheOrderPassesEnded) {
  ResultRegistry reg;
  // Thread 1 holds passes 1, 3 and 4 and thread 0 holds 2 and 5, so joining the shards one after
  // another would not give 1 to 5.
  reg.addToResults(passOf(1, "m"), 1);
  reg.addToResults(passOf(2), 0);
  reg.addToResults(passOf(3, "m"), 1);
  reg.addToResults(passOf(4, "m"), 65);  // beyond the shards: shares thread 1's
  reg.addToResults(passOf(5, "m"), 0);
  auto r = reg.read();
  EXPECT_EQ(r->resId, 5u);
  EXPECT_EQ(r->totals.Requests, 5u);
  EXPECT_EQ(r->scenarioTimesMs, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(std::is_sorted(r->passEndNs.begin(), r->passEndNs.end()));
  const MarkerRecord& m = r->markers.at("m");
  EXPECT_EQ(m.pack.Count, 4u);
  EXPECT_EQ(m.samplesMs, (std::vector<std::int64_t>{1, 3, 4, 5}));
  // Places count from 0 over all passes; place 1 is the pass without a marker.
  EXPECT_EQ(m.passes, (std::vector<std::uint64_t>{0, 2, 3, 4}));
  const auto t = reg.totals();
  EXPECT_EQ(t.passes, 5u);
  EXPECT_EQ(t.totals.ResponseTime, r->totals.ResponseTime);
}

// Threads registering while another reads: every pass counted once (TSan sees the rest).
TEST(ResultRegistry, ConcurrentRegistrationsAreAllCounted) {
  ResultRegistry reg;
  // Being constants lets the lambda use passes uncaptured and the braces below convert int without
  // a narrowing error.
  constexpr int threads = 4, passes = 2000;
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t)
    writers.emplace_back([&reg, t] {
      for (int i = 0; i < passes; ++i) reg.addToResults(passOf(1, "m"), t);
    });
  std::uint64_t seen = 0;
  // Ends only once all 8000 passes are counted, so a lost one would show as a hang.
  while (seen < threads * passes) {
    const auto t = reg.totals();
    // Every pass carries one request, so a reading that caught a half-added pass would differ
    // here.
    EXPECT_EQ(t.totals.Requests, t.passes);
    EXPECT_GE(t.passes, seen);
    seen = t.passes;
  }
  for (auto& w : writers) w.join();
  auto r = reg.read();
  EXPECT_EQ(r->markers.at("m").passes.size(), std::size_t{threads * passes});
  EXPECT_TRUE(std::is_sorted(r->markers.at("m").passes.begin(), r->markers.at("m").passes.end()));
  EXPECT_EQ(r->markers.at("m").passes.back(), std::uint64_t{threads * passes - 1});
}

}  // namespace
