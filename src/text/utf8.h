// UTF-8 decoding and encoding, with the standard's notion of a valid sequence.
// That means no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrun::text {

// The text of U+FFFD, which stands in for bytes that are not valid UTF-8.
inline constexpr std::string_view replacementChar = "\xEF\xBF\xBD";

// Decodes the sequence at the start of `s` into `r` and returns its length, or returns 0
// when `s` is empty or starts with no valid sequence (then exactly one byte is invalid).
inline std::size_t decodeUtf8(std::string_view s, char32_t& r) {
  if (s.empty()) return 0;
  auto b = [&s](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) {
    r = c;
    return 1;
  }
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;  // no overlong forms
    if (c == 0xed) hi = 0x9f;  // no surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
  char32_t v = c & (0x7f >> n);
  v = (v << 6) | (b(1) & 0x3f);
  for (std::size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xbf) return 0;
    v = (v << 6) | (b(i) & 0x3f);
  }
  r = v;
  return n;
}

inline void appendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xc0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xe0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  }
}

// The code points of `s`; every byte that is not part of a valid sequence becomes U+FFFD.
inline std::u32string decodeUtf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  while (!s.empty()) {
    char32_t r = 0;
    const std::size_t n = decodeUtf8(s, r);
    out.push_back(n == 0 ? char32_t{0xFFFD} : r);
    s.remove_prefix(n == 0 ? 1 : n);
  }
  return out;
}

}  // namespace kestrun::text
