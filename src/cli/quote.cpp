/*
 * Builds a quoted, escaped copy of a text. quoteText goes through it one UTF-8 sequence at a time:
 * decodeRune gives the code point and its length, appendHex writes those that need a numeric
 * escape, and a byte that starts no valid sequence is escaped alone.
 */
#include "cli/quote.h"

#include <cstdint>

namespace kestrun::cli {
namespace {
const char hexDigits[] = "0123456789abcdef";

void appendHex(std::string& out, char kind, std::uint32_t v, int digits) {
  out += '\\';
  out += kind;
  for (int i = digits - 1; i >= 0; --i) out += hexDigits[(v >> (4 * i)) & 0xF];
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is not valid.
std::size_t decodeRune(std::string_view s, std::size_t i, std::uint32_t& rune) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len;
  std::uint32_t min;
  if (b < 0x80) {
    rune = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    len = 2, rune = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, rune = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, rune = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    rune = (rune << 6) | (c & 0x3F);
  }
  // Refuses overlong forms (C0 80 would be 0, below its minimum of 0x80), surrogates and values
  // past the end of Unicode.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return len;
}
}  // namespace

std::string quoteText(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t r;
    std::size_t n = decodeRune(s, i, r);
    // Only the one byte is passed over, so decoding starts afresh at the next.
    if (n == 0) {
      appendHex(out, 'x', static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < 0x20 || r == 0x7F)
          appendHex(out, 'x', r, 2);
        else if (r >= 0x80 && r < 0xA0)
          appendHex(out, 'u', r, 4);
        else
          out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace kestrun::cli
