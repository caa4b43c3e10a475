// The start time written back for the user, and the passes a run may hold at once.
#include "cli/distributed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "cli/settings.h"

namespace kestrun::cli {
namespace {

constexpr std::int64_t sec = 1'000'000'000;

TEST(StartTime, WrittenInUtcToTheMillisecondAndReadBack) {
  struct Case {
    std::int64_t nanos;
    const char* text;
  } cases[] = {
      {1765800000 * sec, "2025-12-15T12:00:00Z"},
      {1765800000 * sec + sec / 4, "2025-12-15T12:00:00.250Z"},
      {1765800000 * sec + 999'999, "2025-12-15T12:00:00Z"},  // under a millisecond: dropped
      {0, "1970-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    const WallTime at{std::chrono::nanoseconds(c.nanos)};
    EXPECT_EQ(formatStartTime(at), c.text) << c.nanos;
    WallTime back{};
    EXPECT_EQ(parseStartTime(c.text, back), std::nullopt) << c.text;
    EXPECT_EQ(back.time_since_epoch().count(), c.nanos - c.nanos % 1'000'000) << c.text;
  }
  // Before 1970 (never read back: the reader refuses it) the fraction follows its second.
  EXPECT_EQ(formatStartTime(WallTime{std::chrono::nanoseconds(-sec / 2)}),
            "1969-12-31T23:59:59.500Z");
}

TEST(Settings, UserCapacityIsTheUsersOrMaxvuOfTheOpenModel) {
  Settings s;
  s.vusers = 8;
  s.maxVusers = 300;
  EXPECT_EQ(userCapacity(s), 8);
  s.rate = 20;
  EXPECT_EQ(userCapacity(s), 300);
}

}  // namespace
}  // namespace kestrun::cli
