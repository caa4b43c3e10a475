#include "load/registry.h"

#include <gtest/gtest.h>

namespace {
using namespace kestrun::load;

// Two passes, one with two markers, one with one.
void addTwoPasses(ResultRegistry& reg) {
  ScenarioResult a;
  a.Requests = 3;
  a.StepOk = 2;
  a.StepBad = 1;
  a.ResponseTime = 3'999'999;
  a.Markers = {{"login", 1'999'999}, {"cart", 5'000'000}};
  ScenarioResult b;
  b.Requests = 2;
  b.ResponseTime = 4'000'000;
  b.Markers = {{"login", 1'999'999}};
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
  EXPECT_EQ(login.samplesMs, (std::vector<std::int64_t>{1, 1}));
  EXPECT_EQ(r->markers.at("cart").pack.Count, 1u);
  EXPECT_EQ(r->passEndNs.size(), 2u);
}

TEST(ResultRegistry, WithoutSeriesOnlyTheTotalsGrow) {
  ResultRegistry kept, totalsOnly;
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

}  // namespace
