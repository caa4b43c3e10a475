/*
 * Checks how counts by cause and by status turn into totals, and how the outcomes of single passes
 * reach a Recorder. Passes are filled by hand with step outcomes and marker times and given to
 * addPass, then one recorder is added into the other. The expected figures are small sums that can
 * be followed from the setup.
 */
#include "results/causes.h"

#include <gtest/gtest.h>

namespace kestrun::results {
namespace {

TEST(Causes, TotalsFollowTheReportsRules) {
  CauseCounts c;
  c.byCause[static_cast<std::size_t>(Cause::connectionRefused)] = 3;
  c.byCause[static_cast<std::size_t>(Cause::readTimeout)] = 2;
  c.byCause[static_cast<std::size_t>(Cause::probeFailed)] = 4;
  c.byStatus = {{200, 10}, {304, 5}, {404, 1}};
  EXPECT_EQ(c.networkFailed(), 5u);
  EXPECT_EQ(c.probeFailures(), 4u);
  EXPECT_EQ(c.success(), 10u);
  // The 5 responses with 304 and the one with 404. This total knows no recorded status, so a 304
  // counts as bad here; stepBad below forgives it when 304 is what was recorded.
  EXPECT_EQ(c.badFailed(), 6u);
  EXPECT_EQ(c.stepBad(304), 5u + 4u + 1u);  // 304 was recorded, so it passes
  EXPECT_EQ(c.stepBad(200), 5u + 4u + 6u);
  // 3 + 2 + 4 from the causes and 10 + 5 + 1 from the statuses.
  EXPECT_EQ(c.requests(), 25u);

  CauseCounts d = c;
  d.add(c);
  EXPECT_EQ(d.requests(), 50u);
  EXPECT_EQ(d.byStatus.at(304), 10u);
}

TEST(Causes, NamesRoundTrip) {
  for (std::size_t i = 0; i < causeCount; ++i) {
    auto c = static_cast<Cause>(i);
    EXPECT_EQ(causeByName(causeName(c)), c);
  }
  EXPECT_FALSE(causeByName("nonsense"));
  EXPECT_EQ(statusSlot(404), 404u);
  // A negative status takes the last slot, so it cannot index outside the table.
  EXPECT_EQ(statusSlot(-1), statusSlots - 1);
}

}  // namespace
}  // namespace kestrun::results

#include "results/recorder.h"

namespace kestrun::results {
namespace {

// A user's record, reused pass after pass, starts each pass empty but for the room it made.
TEST(ScenarioResult, RestartEmptiesEveryCounterAndKeepsTheRoom) {
  ScenarioResult pass;
  pass.Steps.reserve(2);
  // Going through the member lists covers a counter as soon as it is listed.
  for (auto field : resultCounters) pass.*field = 1;
  for (auto field : resultSums) pass.*field = 1;
  pass.Markers["m"] = 1;
  pass.Steps.add({.step = 0});
  pass.restart();
  for (auto field : resultCounters) EXPECT_EQ(pass.*field, 0u);
  for (auto field : resultSums) EXPECT_EQ(pass.*field, 0);
  EXPECT_TRUE(pass.Markers.empty());
  EXPECT_TRUE(pass.Steps.all().empty());
  EXPECT_TRUE(pass.Steps.kept());
}

TEST(Recorder, PassesLandPerStepAndThreadsAddUp) {
  ScenarioResult pass;
  pass.Steps.reserve(3);
  pass.Steps.add({.step = 0, .byStatus = true, .status = 200, .micros = 1500});
  pass.Steps.add({.step = 1, .byStatus = false, .cause = Cause::probeFailed, .micros = 700});
  pass.Steps.add({.step = 2, .byStatus = false, .cause = Cause::connectionRefused});
  pass.Steps.add({.step = 2});  // past the room made: dropped, never an allocation

  // The names come unsorted and repeated. Both recorders end up with the same sorted, unique list,
  // so their marker slots line up when added.
  Recorder a(3, {"b", "a", "b"}), b(3, {"a", "b"});
  pass.Markers = {{"a", 2'000'000}, {"unknown", 5}};
  a.addPass(pass);
  pass.Markers = {{"b", 3'000'000}};
  b.addPass(pass);
  a.add(b);
  ASSERT_EQ(a.markerNames(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(a.markers()[0].count(), 1u);
  // Marker times go in as nanoseconds and are kept in microseconds: 2'000'000 ns is 2000.
  EXPECT_EQ(a.markers()[0].max(), 2000);
  EXPECT_EQ(a.markers()[1].max(), 3000);
  // Two timed steps in each of two passes. The refused connection has no time and enters no
  // latency histogram, though it still counts as a failure of step 2.
  EXPECT_EQ(a.whole().count(), 4u);
  EXPECT_EQ(a.passes().count(), 2u);
  // The pass time is the sum of its steps: 1500 + 700 µs.
  EXPECT_EQ(a.passes().max(), 2200);
  EXPECT_EQ(a.steps()[0].statuses[200], 2u);
  EXPECT_EQ(a.steps()[1].causeCounts().probeFailures(), 2u);
  EXPECT_EQ(a.steps()[1].latency.count(), 2u);
  EXPECT_EQ(a.steps()[2].causeCounts().networkFailed(), 2u);
  EXPECT_EQ(a.steps()[2].latency.count(), 0u);
}

}  // namespace
}  // namespace kestrun::results
