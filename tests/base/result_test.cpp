// The result type: a value or a failure, move-only values included, and Result<void>.
#include "base/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace kestrun {
namespace {

Result<std::unique_ptr<int>> make(bool ok) {
  if (!ok) return Failure::fatal("no memory");
  return std::make_unique<int>(7);
}

TEST(Result, HoldsAValueOrTheFailureThatStoppedIt) {
  auto good = make(true);
  ASSERT_TRUE(good);
  std::unique_ptr<int> taken = std::move(good).value();  // move-only values move out
  EXPECT_EQ(*taken, 7);

  auto bad = make(false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), Failure::fatal("no memory"));
  EXPECT_NE(bad.error(), Failure::wrong("no memory"));  // the kind decides the exit
}

TEST(Result, VoidResultsCarryOnlyTheFailure) {
  Result<void> done;
  EXPECT_TRUE(done.ok());
  Result<void> stopped = Failure::interrupted();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, Failure::Kind::interrupted);
  EXPECT_TRUE(stopped.error().text.empty());
}

}  // namespace
}  // namespace kestrun
