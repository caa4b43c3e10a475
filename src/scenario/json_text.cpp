#include "scenario/json_text.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "text/ascii.h"
#include "text/utf8.h"

namespace kestrun::scenario::json {
namespace {

// Length of the valid UTF-8 sequence at s, or 0 when the first byte starts no valid sequence
// (then exactly one byte is replaced).
std::size_t utf8Length(const unsigned char* s, const unsigned char* end) {
  char32_t r;
  return text::decodeUtf8({reinterpret_cast<const char*>(s), static_cast<std::size_t>(end - s)}, r);
}

// The four hex digits of a \u escape at s (pointing at the 'u'), or -1.
long hex4(const unsigned char* s, const unsigned char* end) {
  if (end - s < 5 || s[0] != 'u') return -1;
  long v = 0;
  for (int i = 1; i <= 4; ++i) {
    int h = text::hexValue(static_cast<char>(s[i]));
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

}  // namespace

bool isPlain(std::string_view body) {
  auto s = reinterpret_cast<const unsigned char*>(body.data());
  auto end = s + body.size();
  while (s != end) {
    if (*s < 0x80) {
      if (*s == '\\') return false;
      ++s;
      continue;
    }
    std::size_t n = utf8Length(s, end);
    if (n == 0) return false;
    s += n;
  }
  return true;
}

void unquote(std::string_view body, std::string& out) {
  out.clear();
  out.reserve(body.size());
  auto s = reinterpret_cast<const unsigned char*>(body.data());
  auto end = s + body.size();
  while (s != end) {
    unsigned char c = *s;
    if (c == '\\') {
      ++s;  // the text was validated: an escape is always complete
      c = *s++;
      switch (c) {
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::uint32_t r = static_cast<std::uint32_t>(hex4(s - 1, end));
          s += 4;
          if (r >= 0xd800 && r < 0xe000) {
            // A high surrogate followed by a low one makes a pair; anything else is replaced
            // and the next escape is read on its own.
            long lo = (r < 0xdc00 && end - s >= 6 && s[0] == '\\') ? hex4(s + 1, end) : -1;
            if (lo >= 0xdc00 && lo < 0xe000) {
              r = 0x10000 + ((r - 0xd800) << 10) + (static_cast<std::uint32_t>(lo) - 0xdc00);
              s += 6;
            } else {
              r = 0xfffd;
            }
          }
          text::appendUtf8(out, static_cast<char32_t>(r));
          break;
        }
        default:
          out += static_cast<char>(c);
          break;  // " \ /
      }
    } else if (c < 0x80) {
      const unsigned char* run = s;
      while (s != end && *s < 0x80 && *s != '\\') ++s;
      out.append(reinterpret_cast<const char*>(run), s - run);
    } else {
      std::size_t n = utf8Length(s, end);
      if (n == 0) {
        out += text::replacementChar;
        ++s;
      } else {
        out.append(reinterpret_cast<const char*>(s), n);
        s += n;
      }
    }
  }
}

std::optional<std::int64_t> parseInt64(std::string_view literal) {
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), v);
  if (ec != std::errc() || ptr != literal.data() + literal.size()) return std::nullopt;
  return v;
}

std::optional<float> parseDecimal32(std::string_view literal) {
  // strtof rounds the decimal straight to float (going through double would round twice and
  // refuse literals just below the overflow point) and tells overflow (infinity) from
  // underflow (zero or subnormal); the C locale keeps the decimal point a full stop.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t{});
  std::string copy(literal);
  char* endp = nullptr;
  float f = strtof_l(copy.c_str(), &endp, cLocale);
  if (endp != copy.c_str() + copy.size() || std::isinf(f)) return std::nullopt;
  return f;
}

std::optional<TimePoint> parseDateTime(std::string_view t) {
  auto num = [&](std::size_t at, std::size_t len, int& out) {
    if (at + len > t.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (!text::isDigit(t[i])) return false;
      out = out * 10 + (t[i] - '0');
    }
    return true;
  };
  int year, month, day, hour, minute, second;
  if (!num(0, 4, year) || t.size() < 19 || t[4] != '-' || !num(5, 2, month) || t[7] != '-' ||
      !num(8, 2, day) || (t[10] != 'T' && t[10] != 't') || !num(11, 2, hour) || t[13] != ':' ||
      !num(14, 2, minute) || t[16] != ':' || !num(17, 2, second))
    return std::nullopt;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  static constexpr int daysInMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return std::nullopt;
  int maxDay = daysInMonth[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > maxDay || hour > 23 || minute > 59 || second > 59) return std::nullopt;

  std::size_t i = 19;
  std::int64_t nanos = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    std::size_t start = i;
    std::int64_t scale = 100000000;
    while (i < t.size() && text::isDigit(t[i])) {
      nanos += (t[i] - '0') * scale;  // digits beyond nanoseconds are dropped
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  if (i >= t.size()) return std::nullopt;
  int offset = 0;
  if (t[i] == 'Z' || t[i] == 'z') {
    ++i;
  } else if (t[i] == '+' || t[i] == '-') {
    int oh, om;
    if (!num(i + 1, 2, oh) || i + 3 >= t.size() || t[i + 3] != ':' || !num(i + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    offset = (oh * 3600 + om * 60) * (t[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;

  // Days since 1970-01-01 in the proleptic Gregorian calendar.
  int y = year - (month <= 2 ? 1 : 0);
  int era = (y >= 0 ? y : y - 399) / 400;
  int yoe = y - era * 400;
  int mp = (month + 9) % 12;
  int doy = (153 * mp + 2) / 5 + day - 1;
  int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
  std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  // Instants beyond the nanosecond range (before 1678, after 2262) are clamped.
  constexpr std::int64_t maxSecs = std::numeric_limits<std::int64_t>::max() / 1000000000 - 1;
  TimePoint tp;
  if (secs > maxSecs) {
    tp.unixNanos = std::numeric_limits<std::int64_t>::max();
  } else if (secs < -maxSecs) {
    tp.unixNanos = std::numeric_limits<std::int64_t>::min();
  } else {
    tp.unixNanos = secs * 1000000000 + nanos;
  }
  tp.offsetSeconds = offset;
  tp.set = true;
  return tp;
}

bool foldEquals(std::string_view key, std::string_view name) {
  auto upper = [](unsigned char c) { return text::toUpper(static_cast<char>(c)); };
  std::size_t i = 0;
  for (unsigned char n : name) {
    if (i >= key.size()) return false;
    auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      if (upper(c) != upper(n)) return false;
      ++i;
    } else if (upper(n) == 'K' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else if (upper(n) == 'S' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else {
      return false;
    }
  }
  return i == key.size();
}

}  // namespace kestrun::scenario::json
