#include "cli/distributed.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <limits>

namespace kestrun::cli {
namespace {

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A run of digits of exactly `width` characters at `pos`.
bool readFixed(std::string_view s, std::size_t pos, std::size_t width, int& out) {
  if (pos + width > s.size() || !allDigits(s.substr(pos, width))) return false;
  out = 0;
  for (std::size_t i = 0; i < width; ++i) out = out * 10 + (s[pos + i] - '0');
  return true;
}

// Nanoseconds from a fraction's digits after the point (digits past the ninth are dropped).
std::int64_t fractionNanos(std::string_view digits) {
  std::int64_t ns = 0;
  for (std::size_t i = 0; i < 9; ++i) ns = ns * 10 + (i < digits.size() ? digits[i] - '0' : 0);
  return ns;
}

// Seconds must stay within what the clock's nanoseconds can hold (years 1677 to 2262).
constexpr std::int64_t maxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;

std::optional<std::string> fromSeconds(std::int64_t secs, std::int64_t nanos, std::int64_t& out) {
  if (secs < 0 || secs > maxSeconds) return "time out of range";
  out = secs * 1'000'000'000 + nanos;
  return std::nullopt;
}

std::optional<std::string> parseUnixSeconds(std::string_view text, std::int64_t& out) {
  std::string_view whole = text, fraction;
  if (auto dot = text.find('.'); dot != std::string_view::npos) {
    whole = text.substr(0, dot);
    fraction = text.substr(dot + 1);
    if (!allDigits(fraction)) return "not a time";
  }
  if (!allDigits(whole)) return "not a time";
  std::int64_t secs = 0;
  auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), secs);
  if (ec != std::errc() || end != whole.data() + whole.size()) return "time out of range";
  return fromSeconds(secs, fractionNanos(fraction), out);
}

// YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM); "t", "z" and a space for "T" are allowed.
std::optional<std::string> parseRfc3339(std::string_view s, std::int64_t& out) {
  const std::string bad = "not a Unix time or an RFC 3339 date and time";
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!readFixed(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !readFixed(s, 5, 2, month) ||
      s[7] != '-' || !readFixed(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !readFixed(s, 11, 2, hour) || s[13] != ':' || !readFixed(s, 14, 2, minute) || s[16] != ':' ||
      !readFixed(s, 17, 2, second))
    return bad;
  std::size_t pos = 19;
  std::string_view fraction;
  if (pos < s.size() && s[pos] == '.') {
    std::size_t end = pos + 1;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
    fraction = s.substr(pos + 1, end - pos - 1);
    if (fraction.empty()) return bad;
    pos = end;
  }
  std::int64_t offset = 0;
  std::string_view zone = s.substr(pos);
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int oh = 0, om = 0;
    if (!readFixed(zone, 1, 2, oh) || !readFixed(zone, 4, 2, om) || oh > 23 || om > 59) return bad;
    offset = (zone[0] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  } else {
    return bad + " (the offset, Z or +HH:MM, is needed)";
  }
  static constexpr int daysIn[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12 || day < 1 || day > daysIn[month - 1] ||
      (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 60)
    return "no such date or time";
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;  // a leap second reads as the next second
  const std::int64_t secs = static_cast<std::int64_t>(timegm(&tm)) - offset;
  return fromSeconds(secs, fractionNanos(fraction), out);
}

}  // namespace

std::optional<std::string> parseShard(std::string_view text, Shard& out) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return "not of the form I/N";
  const std::string_view i = text.substr(0, slash), n = text.substr(slash + 1);
  Shard s;
  if (!allDigits(i) || !allDigits(n)) return "not of the form I/N";
  auto r1 = std::from_chars(i.data(), i.data() + i.size(), s.index);
  auto r2 = std::from_chars(n.data(), n.data() + n.size(), s.count);
  if (r1.ec != std::errc() || r2.ec != std::errc()) return "value out of range";
  if (s.count < 1) return "the shard count must be at least 1";
  if (s.index >= s.count) return "the shard index must be below the shard count";
  out = s;
  return std::nullopt;
}

std::optional<std::string> parseStartTime(std::string_view text, std::int64_t& unixNanos) {
  if (text.find_first_of("-:Tt ") == std::string_view::npos) {
    return parseUnixSeconds(text, unixNanos);
  }
  return parseRfc3339(text, unixNanos);
}

std::string formatStartTime(std::int64_t unixNanos) {
  const std::time_t secs = static_cast<std::time_t>(unixNanos / 1'000'000'000);
  const auto millis = static_cast<int>(unixNanos % 1'000'000'000 / 1'000'000);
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
