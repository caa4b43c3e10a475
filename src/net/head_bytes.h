// Sixteen bytes of a response head classified at once, for the reader of the usual response.
// Internal to src/net: not for use outside it.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrun::net::head {

// Bit i of each mask tells the class of byte i.
struct Masks {
  std::uint32_t lf = 0;
  std::uint32_t cr = 0;
  std::uint32_t bad = 0;  // a control other than tab, CR and LF; DEL; above 0x7f
};

inline Masks classifyEach(const char* p) {
  Masks m;
  for (int i = 0; i < 16; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    const std::uint32_t bit = 1u << i;
    if (c == '\n') m.lf |= bit;
    if (c == '\r') m.cr |= bit;
    if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c >= 0x7f) m.bad |= bit;
  }
  return m;
}

inline Masks classify(const char* p) {
#if defined(__SSE2__)
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const auto bits = [](__m128i v) { return static_cast<std::uint32_t>(_mm_movemask_epi8(v)); };
  const auto is = [&](char c) { return bits(_mm_cmpeq_epi8(x, _mm_set1_epi8(c))); };
  // A signed compare: bytes above 0x7f are negative, so below 0x20 too.
  const std::uint32_t low = bits(
      _mm_or_si128(_mm_cmplt_epi8(x, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(x, _mm_set1_epi8(0x7f))));
  Masks m;
  m.lf = is('\n');
  m.cr = is('\r');
  m.bad = low & ~(m.lf | m.cr | is('\t'));
  return m;
#else
  return classifyEach(p);
#endif
}

// The bytes of a field name of the usual form: letters, digits, '-' and '_'.
inline constexpr auto nameBytes = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c)
    table[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
  return table;
}();

// Whether `s` is `lower` (lower-case letters and '-'), ASCII case ignored: for names of name
// bytes and values of printable bytes, where setting 0x20 changes only capitals.
inline bool isFoldedAs(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t a, b;
    std::memcpy(&a, s.data() + i, 8);
    std::memcpy(&b, lower.data() + i, 8);
    if ((a | 0x2020202020202020u) != b) return false;
  }
  for (; i < s.size(); ++i)
    if ((s[i] | 0x20) != lower[i]) return false;
  return true;
}

}  // namespace kestrun::net::head
