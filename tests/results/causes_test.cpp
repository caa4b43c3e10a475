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
  EXPECT_EQ(c.badFailed(), 6u);
  EXPECT_EQ(c.stepBad(304), 5u + 4u + 1u);  // 304 was recorded, so it passes
  EXPECT_EQ(c.stepBad(200), 5u + 4u + 6u);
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
  EXPECT_EQ(statusSlot(-1), statusSlots - 1);
}

}  // namespace
}  // namespace kestrun::results
