// RFC 3339 times read into their parts, and Unix seconds formatted in UTC.
#include "text/date_time.h"

#include <ctime>

#include "text/ascii.h"

namespace kestrun::text {
namespace {

// Exactly `width` digits at `at`.
bool fixed(std::string_view s, std::size_t at, std::size_t width, int& out) {
  // Tested before any digit is read, so a field running past the end of the text is a plain
  // mismatch.
  if (at + width > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + width; ++i) {
    if (!isDigit(s[i])) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Days since 1970-01-01 in the proleptic Gregorian calendar.
std::int64_t daysFromCivil(int year, int month, int day) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end of its year.
  const int y = year - (month <= 2 ? 1 : 0);
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int mp = (month + 9) % 12;
  // March is month 0 here, and (153 * mp + 2) / 5 gives the days before a month: 0 for March, 31
  // for April, 61 for May.
  const int doy = (153 * mp + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years hold 146097 days, and 719468 shifts day 0 to 1970-01-01: that date gives era 4 and
  // doe 135080, and 584388 + 135080 - 719468 is 0.
  return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

}  // namespace

std::variant<DateTime, DateTimeFault> parseDateTime(std::string_view t, DateTimeForms forms) {
  int year, month, day, hour, minute, second;
  // The length test comes first and guards the fixed indexes used here and in the next condition.
  const bool separator =
      t.size() >= 19 && (t[10] == 'T' || t[10] == 't' || (forms.spaceForT && t[10] == ' '));
  if (!separator || !fixed(t, 0, 4, year) || t[4] != '-' || !fixed(t, 5, 2, month) || t[7] != '-' ||
      !fixed(t, 8, 2, day) || !fixed(t, 11, 2, hour) || t[13] != ':' || !fixed(t, 14, 2, minute) ||
      t[16] != ':' || !fixed(t, 17, 2, second))
    return DateTimeFault::syntax;

  DateTime out;
  std::size_t i = 19;
  if (i < t.size() && t[i] == '.') {
    const std::size_t start = ++i;
    std::int64_t scale = 100000000;
    // ".5" adds 500000000. The ninth digit has scale 1 and later ones scale 0, so they are
    // consumed without effect.
    for (; i < t.size() && isDigit(t[i]); ++i, scale /= 10) out.nanos += (t[i] - '0') * scale;
    if (i == start) return DateTimeFault::syntax;
  }
  // The zone must be the whole rest of the text, so anything trailing after it ends as noOffset.
  const std::string_view zone = t.substr(i);
  if (zone == "Z" || zone == "z") {
    out.offsetSeconds = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int oh, om;
    if (!fixed(zone, 1, 2, oh) || !fixed(zone, 4, 2, om) || oh > 23 || om > 59)
      return DateTimeFault::syntax;
    out.offsetSeconds = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    return DateTimeFault::noOffset;
  }

  static constexpr int daysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month is checked before it indexes daysIn.
  if (month < 1 || month > 12 || day < 1 ||
      day > daysIn[month - 1] + (month == 2 && leap ? 1 : 0) || hour > 23 || minute > 59 ||
      second > (forms.leapSecond ? 60 : 59))
    return DateTimeFault::noSuchDate;
  // The offset is subtracted to reach UTC: 12:00:00+02:00 is 10:00:00Z. An accepted second 60
  // carries into the next minute by the sum alone.
  out.unixSeconds = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second -
                    out.offsetSeconds;
  return out;
}

std::string formatUtc(std::int64_t unixSeconds, const char* format) {
  const auto secs = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[96];
  // strftime returns 0 when the result does not fit the buffer, and the caller then gets an empty
  // string.
  return std::strftime(buf, sizeof buf, format, &tm) > 0 ? buf : "";
}

}  // namespace kestrun::text
