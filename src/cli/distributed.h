// Values of the options for runs spread over several processes: the shard, the start time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrun::cli {

// Shard `index` of `count`: the users whose number modulo `count` is `index`.
struct Shard {
  std::int64_t index = 0;
  std::int64_t count = 1;
  bool operator==(const Shard&) const = default;
};

// "I/N" with 0 <= I < N. Returns the reason on failure.
std::optional<std::string> parseShard(std::string_view text, Shard& out);

// A moment of the wall clock, to the nanosecond.
using WallTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// Unix seconds (a fraction allowed) or an RFC 3339 date and time with its offset. Returns the
// reason on failure.
std::optional<std::string> parseStartTime(std::string_view text, WallTime& at);

// The time in RFC 3339 form, in UTC, to the millisecond when it has a fraction.
std::string formatStartTime(WallTime at);

}  // namespace kestrun::cli
