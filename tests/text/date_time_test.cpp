// The one RFC 3339 reader: the instant, the offset kept, and what each form accepts.
#include "text/date_time.h"

#include <gtest/gtest.h>

namespace kestrun::text {
namespace {

// The rows pair a text with a set of forms, so one text can be read under both: a space for T or a
// second of 60 is a fault in the strict forms and an instant in the loose ones. The second 60 of
// 2016-12-31 runs on into the next day and gives 1483228800, midnight of 2017-01-01.
TEST(DateTime, ReadsTheInstantAndTellsFaultsApart) {
  constexpr DateTimeForms strict{}, loose{.spaceForT = true, .leapSecond = true};
  const struct {
    std::string_view text;
    DateTimeForms forms;
    std::variant<std::int64_t, DateTimeFault> want;  // Unix seconds, or the fault
    // For 13:30:00.5+01:30 the offset is taken off to reach 12:00 UTC, 1765800000, while nanos is
    // 500000000 and the offset is kept as 5400 seconds. A tenth fraction digit is dropped.
    std::int64_t nanos = 0;
    int offset = 0;
  } cases[] = {
      {"2025-12-15T12:00:00Z", strict, 1765800000},
      {"2025-12-15t13:30:00.5+01:30", strict, 1765800000, 500000000, 5400},
      {"2025-12-15T11:00:00.1234567891-01:00", strict, 1765800000, 123456789, -3600},
      {"1969-12-31T23:59:59Z", strict, -1},
      {"2024-02-29T00:00:00z", strict, 1709164800},
      {"2025-12-15 12:00:00Z", strict, DateTimeFault::syntax},
      {"2025-12-15 12:00:00Z", loose, 1765800000},
      {"2016-12-31T23:59:60Z", strict, DateTimeFault::noSuchDate},
      {"2016-12-31T23:59:60Z", loose, 1483228800},
      {"2025-02-29T00:00:00Z", loose, DateTimeFault::noSuchDate},
      {"2025-12-15T24:00:00Z", strict, DateTimeFault::noSuchDate},
      {"2025-12-15T12:00:00", strict, DateTimeFault::noOffset},
      {"2025-12-15T12:00:00+0100", strict, DateTimeFault::noOffset},
      {"2025-12-15T12:00:00+24:00", strict, DateTimeFault::syntax},
      {"2025-12-15T12:00:00.Z", strict, DateTimeFault::syntax},
      {"2025-12-15T12:0:00Z", strict, DateTimeFault::syntax},
      {"2025-12-15", strict, DateTimeFault::syntax},
  };
  for (const auto& c : cases) {
    const auto got = parseDateTime(c.text, c.forms);
    if (const auto* fault = std::get_if<DateTimeFault>(&c.want)) {
      // ASSERT leaves the test here, since std::get on the wrong alternative would throw; the rows
      // after a failing one are then not run.
      ASSERT_TRUE(std::holds_alternative<DateTimeFault>(got)) << c.text;
      EXPECT_EQ(std::get<DateTimeFault>(got), *fault) << c.text;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<DateTime>(got)) << c.text;
    const auto& t = std::get<DateTime>(got);
    EXPECT_EQ(t.unixSeconds, std::get<std::int64_t>(c.want)) << c.text;
    EXPECT_EQ(t.nanos, c.nanos) << c.text;
    EXPECT_EQ(t.offsetSeconds, c.offset) << c.text;
  }
}

}  // namespace
}  // namespace kestrun::text
