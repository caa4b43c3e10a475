// The memory budget: takes up to its limit and no further, however large the request.
#include "base/memory_budget.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>

namespace kestrun {
namespace {

TEST(MemoryBudget, TakesUpToItsLimitAndNoFurther) {
  MemoryBudget budget(100);
  EXPECT_TRUE(budget.take(60));
  EXPECT_FALSE(budget.take(41));  // refused whole: nothing of it is taken
  EXPECT_EQ(budget.held(), 60u);
  EXPECT_TRUE(budget.take(40));  // exactly to the limit
  EXPECT_FALSE(budget.take(1));
  budget.give(100);
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_TRUE(budget.take(100));
}

// A request near the top of size_t must not wrap around the sum and slip under the limit.
TEST(MemoryBudget, HugeRequestsAreRefusedWithoutOverflow) {
  MemoryBudget budget(100);
  ASSERT_TRUE(budget.take(10));
  EXPECT_FALSE(budget.take(std::numeric_limits<std::size_t>::max()));
  EXPECT_FALSE(budget.take(std::numeric_limits<std::size_t>::max() - 5));
  EXPECT_FALSE(budget.take(101));
  EXPECT_EQ(budget.held(), 10u);
}

TEST(MemoryBudget, DefaultIsAtMostFourGibibytes) {
  const std::size_t d = defaultMemoryBudget();
  EXPECT_GT(d, 0u);
  EXPECT_LE(d, std::size_t{4} << 30);
}

}  // namespace
}  // namespace kestrun
