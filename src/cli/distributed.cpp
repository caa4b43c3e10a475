// Shard numbers and start times read from their option texts, and a start time written back.
#include "cli/distributed.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <limits>
#include <variant>

#include "text/date_time.h"

namespace kestrun::cli {
namespace {

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Nanoseconds from a fraction's digits after the point (digits past the ninth are dropped).
std::int64_t fractionNanos(std::string_view digits) {
  std::int64_t ns = 0;
  // Missing digits count as zeros, so "5" gives 500,000,000 and "000000001" gives 1.
  for (std::size_t i = 0; i < 9; ++i) ns = ns * 10 + (i < digits.size() ? digits[i] - '0' : 0);
  return ns;
}

// Seconds must stay within what the clock's nanoseconds can hold (years 1677 to 2262).
constexpr std::int64_t maxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;

std::optional<std::string> fromSeconds(std::int64_t secs, std::int64_t nanos, std::int64_t& out) {
  // The limit is one second below the largest whole second that fits, so adding up to 999,999,999
  // nanoseconds cannot overflow. Times before 1970 are refused.
  if (secs < 0 || secs > maxSeconds) return "time out of range";
  out = secs * 1'000'000'000 + nanos;
  return std::nullopt;
}

std::optional<std::string> parseUnixSeconds(std::string_view text, std::int64_t& out) {
  std::string_view whole = text, fraction;
  if (auto dot = text.find('.'); dot != std::string_view::npos) {
    whole = text.substr(0, dot);
    fraction = text.substr(dot + 1);
    // A point needs digits on both sides, so "5." and ".5" are refused.
    if (!allDigits(fraction)) return "not a time";
  }
  if (!allDigits(whole)) return "not a time";
  std::int64_t secs = 0;
  auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), secs);
  // The text is known to be all digits here, so a failure means that the number is too large.
  if (ec != std::errc() || end != whole.data() + whole.size()) return "time out of range";
  return fromSeconds(secs, fractionNanos(fraction), out);
}

// A space may stand for the "T", and a leap second reads as the next second.
std::optional<std::string> parseRfc3339(std::string_view s, std::int64_t& out) {
  const auto parsed = text::parseDateTime(s, {.spaceForT = true, .leapSecond = true});
  if (const auto* fault = std::get_if<text::DateTimeFault>(&parsed)) {
    const std::string bad = "not a Unix time or an RFC 3339 date and time";
    switch (*fault) {
      case text::DateTimeFault::syntax:
        return bad;
      case text::DateTimeFault::noOffset:
        return bad + " (the offset, Z or +HH:MM, is needed)";
      case text::DateTimeFault::noSuchDate:
        return "no such date or time";
    }
  }
  const auto& t = std::get<text::DateTime>(parsed);
  return fromSeconds(t.unixSeconds, t.nanos, out);
}

}  // namespace

std::optional<std::string> parseShard(std::string_view text, Shard& out) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return "not of the form I/N";
  const std::string_view i = text.substr(0, slash), n = text.substr(slash + 1);
  Shard s;
  // from_chars would stop quietly at a stray character, so both parts are checked first. "1/2/3"
  // fails here because its second part is "2/3".
  if (!allDigits(i) || !allDigits(n)) return "not of the form I/N";
  auto r1 = std::from_chars(i.data(), i.data() + i.size(), s.index);
  auto r2 = std::from_chars(n.data(), n.data() + n.size(), s.count);
  if (r1.ec != std::errc() || r2.ec != std::errc()) return "value out of range";
  if (s.count < 1) return "the shard count must be at least 1";
  // Indexes start at 0: with a count of 4 they run from 0 to 3, and "4/4" is refused.
  if (s.index >= s.count) return "the shard index must be below the shard count";
  out = s;
  return std::nullopt;
}

std::optional<std::string> parseStartTime(std::string_view text, WallTime& at) {
  std::int64_t unixNanos = 0;
  auto reason = text.find_first_of("-:Tt ") == std::string_view::npos
                    ? parseUnixSeconds(text, unixNanos)
                    : parseRfc3339(text, unixNanos);
  if (!reason) at = WallTime(std::chrono::nanoseconds(unixNanos));
  return reason;
}

std::string formatStartTime(WallTime at) {
  const std::int64_t unixNanos = at.time_since_epoch().count();
  // Floored, so that a time before 1970 keeps a fraction in [0, 1) s after its second.
  std::int64_t whole = unixNanos / 1'000'000'000, rest = unixNanos % 1'000'000'000;
  if (rest < 0) {
    --whole;
    rest += 1'000'000'000;
  }
  const auto secs = static_cast<std::time_t>(whole);
  const auto millis = static_cast<int>(rest / 1'000'000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char text[40];
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  if (millis != 0)
    n += static_cast<std::size_t>(std::snprintf(text + n, sizeof text - n, ".%03d", millis));
  std::snprintf(text + n, sizeof text - n, "Z");
  return text;
}

}  // namespace kestrun::cli
