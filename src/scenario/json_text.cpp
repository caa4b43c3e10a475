// The JSON reader's scalar conversions: 64-bit integers, floats, dates and folded keys.
#include "scenario/json_text.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <variant>

#include "text/ascii.h"
#include "text/date_time.h"

namespace kestrun::scenario::json {

std::optional<std::int64_t> parseInt64(std::string_view literal) {
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), v);
  // The whole literal must be used up: "12.5" stops at the point and "1e3" at the e, so both give
  // nullopt, as does a value beyond int64.
  if (ec != std::errc() || ptr != literal.data() + literal.size()) return std::nullopt;
  return v;
}

std::optional<float> parseDecimal32(std::string_view literal) {
  // strtof rounds the decimal straight to float (going through double would round twice and
  // refuse literals just below the overflow point) and tells overflow (infinity) from
  // underflow (zero or subnormal); the C locale keeps the decimal point a full stop.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t{});
  // strtof_l needs a terminating NUL, which a string_view does not promise.
  std::string copy(literal);
  char* endp = nullptr;
  float f = strtof_l(copy.c_str(), &endp, cLocale);
  if (endp != copy.c_str() + copy.size() || std::isinf(f)) return std::nullopt;
  return f;
}

std::optional<TimePoint> parseDateTime(std::string_view t) {
  const auto parsed = text::parseDateTime(t);
  const auto* dt = std::get_if<text::DateTime>(&parsed);
  if (!dt) return std::nullopt;
  // Instants beyond the nanosecond range (before 1678, after 2262) are clamped.
  constexpr std::int64_t maxSecs = std::numeric_limits<std::int64_t>::max() / 1000000000 - 1;
  TimePoint tp;
  // maxSecs is 9223372035, a whole second under the limit, which leaves room for adding the nanos
  // below.
  if (dt->unixSeconds > maxSecs) {
    tp.unixNanos = std::numeric_limits<std::int64_t>::max();
  } else if (dt->unixSeconds < -maxSecs) {
    tp.unixNanos = std::numeric_limits<std::int64_t>::min();
  } else {
    tp.unixNanos = dt->unixSeconds * 1000000000 + dt->nanos;
  }
  tp.offsetSeconds = dt->offsetSeconds;
  tp.set = true;
  return tp;
}

bool foldEquals(std::string_view key, std::string_view name) {
  auto upper = [](unsigned char c) { return text::toUpper(static_cast<char>(c)); };
  // i counts bytes of key and can outpace name: the Kelvin sign takes three bytes for one K, so an
  // 8-byte key can match the 6-letter "Marker".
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
