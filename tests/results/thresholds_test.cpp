#include "results/thresholds.h"

#include <gtest/gtest.h>

#include "results_fixture.h"

namespace kestrun::results {
namespace {

TEST(Thresholds, EachFormAgainstTheSampleRun) {
  const Summary s = testkit::sampleSummary();
  struct Case {
    const char* text;
    double value;
    bool passed;
  };
  // Whole run: 3 values around 1 ms, one of 80 ms, three around 300 ms; 4 failed of 9 steps.
  const Case cases[] = {
      {"p50<80", 80.06, false},
      {"p99<=300", 310.5, false},
      {"max<311", 310.5, true},
      {"avg<1", 0.714, true},  // 5 ms over 7 responses
      {"errors<50%", 44.44, true},
      {"errors < 40 %", 44.44, false},
      {"failed<=4", 4, true},
      {"failed<4", 4, false},
      {"login.p95<250", 200.1, true},
      {"login.avg<=150", 150, true},
      {"nosuch.p95<1", 0, false},  // a marker nobody recorded cannot pass
      // Other percentiles, decimal ones included, for the run and for a marker.
      {"p99.9<311", 310.5, true},
      {"p75<=300", 300.0, false},
      {"login.p99.9<200", 200.1, false},
      {"p0.5<2", 0.9, true},
  };
  for (const auto& c : cases) {
    auto t = parseThreshold(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().text;
    const ThresholdVerdict v = evaluate(*t, s);
    EXPECT_NEAR(v.value, c.value, 0.01 + c.value * 0.002) << c.text;
    EXPECT_EQ(v.passed, c.passed) << c.text;
  }
}

TEST(Thresholds, ListsAndRefusals) {
  auto list = parseThresholds(" p95<500 , ,errors<1%,a.b.p99<=3");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[2].marker, "a.b");
  auto decimal = parseThreshold("a.b.p99.9<3");
  ASSERT_TRUE(decimal);
  EXPECT_EQ(decimal->marker, "a.b");
  EXPECT_EQ(decimal->percent, 99.9);
  EXPECT_TRUE((*list)[2].orEqual);
  for (const char* bad : {"p95", "p95>3", "p0<3", "p100.5<3", "p9x<3", "p+9<3", "errors<1",
                          "failed<1.5", "x.failed<1", ".p95<3", "p95<-1", "p95<abc", "p95<inf"}) {
    auto r = parseThresholds(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().text.find(bad), std::string::npos) << r.error().text;
  }
  EXPECT_EQ(verdictLine({"p95<500", 612.34, "ms", false}),
            "threshold p95<500: 612.3 ms \u2014 FAILED");
  // A marker from the scenario cannot drive the terminal, in a verdict or a refusal.
  EXPECT_EQ(verdictLine({"m\x1b]0;x\x07.p95<5", 1, "ms", true}),
            "threshold m%1B]0;x%07.p95<5: 1.0 ms \u2014 passed");
  auto r = parseThresholds("m\n.p9\x01<x");  // the reason quotes the measure
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text.find('\n'), std::string::npos) << r.error().text;
}

}  // namespace
}  // namespace kestrun::results
