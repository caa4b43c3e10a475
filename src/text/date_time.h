// RFC 3339 date and time: YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM), "t" and "z" allowed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace kestrun::text {

struct DateTime {
  std::int64_t unixSeconds = 0;  // UTC, offset applied
  std::int64_t nanos = 0;        // digits past the ninth are dropped
  int offsetSeconds = 0;         // as written
};

// The looser forms a caller may accept on top of the standard one.
struct DateTimeForms {
  bool spaceForT = false;   // "2025-12-15 12:00:00Z"
  bool leapSecond = false;  // second 60, read as the next second
};

enum class DateTimeFault {
  syntax,      // not of the form
  noOffset,    // the zone is missing or neither Z nor ±HH:MM
  noSuchDate,  // well formed, but no such day or time
};

std::variant<DateTime, DateTimeFault> parseDateTime(std::string_view text,
                                                    DateTimeForms forms = {});

// A time in UTC with a strftime format, as "%Y-%m-%dT%H:%M:%S".
std::string formatUtc(std::int64_t unixSeconds, const char* format);

}  // namespace kestrun::text
