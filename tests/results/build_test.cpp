// The summary made from what the load left: the registry's totals and pass ends, the
// recorders' tallies and the steps as the plan names them.
#include "results/build.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kestrun::results {
namespace {

TEST(BuildSummary, StepsTimesAndMarkersComeFromTheirOwnSources) {
  const std::int64_t start = 5'000'000'000;  // the load's start on the steady clock
  RegistryData registry;
  registry.resId = 2;
  registry.totals.Requests = 4;
  registry.passEndNs = {start + 1'500'000'000, start + 2'250'000'000};
  registry.markers["login"].pack = {.Count = 2, .Duration = 300'000'000};

  Recorder recorded(2, {"login"});
  ScenarioResult pass;
  pass.Steps.reserve(2);
  pass.Steps.add({.step = 0, .status = 200, .micros = 1000});
  pass.Steps.add({.step = 1, .byStatus = false, .cause = Cause::unsetNoMatch, .failed = true});
  pass.Markers = {{"login", 150'000'000}};
  recorded.addPass(pass);

  // Three steps named, two recorded: the rows follow the recorder.
  const std::vector<StepInfo> steps = {{"GET", "http://h/a", "", 200, {"token from 1"}},
                                       {"POST", "http://h/b", "login", 201, {"token from 1"}},
                                       {"GET", "http://h/c", "", 200, {}}};
  const Summary s = buildSummary({.version = "9.9",
                                  .steps = steps,
                                  .registry = registry,
                                  .recorded = &recorded,
                                  .startSteadyNs = start});
  EXPECT_EQ(s.totals.passes, 2u);
  EXPECT_EQ(s.totals.requests, 4u);
  EXPECT_EQ(s.series.endMs, (std::vector<std::int64_t>{1500, 2250}));  // from the load's start
  ASSERT_EQ(s.steps.size(), 2u);
  EXPECT_EQ(s.steps[0].latency.count(), 1u);
  // The rules behind a step's variables are named only where a variable went unset.
  EXPECT_TRUE(s.steps[0].rules.empty());
  EXPECT_EQ(s.steps[1].rules, (std::vector<std::string>{"token from 1"}));
  EXPECT_EQ(s.steps[1].causes.of(Cause::unsetNoMatch), 1u);
  ASSERT_EQ(s.markers.size(), 1u);
  EXPECT_EQ(s.markers[0].count, 2u);
  EXPECT_EQ(s.markers[0].latency.count(), 1u);  // the recorder's, found by name
  EXPECT_EQ(s.markers[0].latency.max(), 150'000);

  // Without the recorders the registry's figures stand alone.
  const Summary bare = buildSummary({.steps = steps, .registry = registry, .startSteadyNs = start});
  EXPECT_EQ(bare.totals.passes, 2u);
  EXPECT_TRUE(bare.steps.empty());
  ASSERT_EQ(bare.markers.size(), 1u);
  EXPECT_EQ(bare.markers[0].count, 2u);
  EXPECT_EQ(bare.markers[0].latency.count(), 0u);
}

}  // namespace
}  // namespace kestrun::results
