// Quoting of user text: printable characters as they are, everything else escaped.
#include "text/quote.h"

#include <cstdint>

#include "text/ascii.h"
#include "text/utf8.h"

namespace kestrun::text {
namespace {

std::size_t decode(std::string_view s, char32_t& r) {
  return decodeUtf8(s, r);
}

// Control, separator (other than the space), format, private-use and non-characters.
bool printable(char32_t r) {
  if (r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0xA0) || r == 0xAD) return false;
  // Shortcut for the common scripts: nothing between 0xAE and 0x5FF is refused.
  if (r < 0x600) return true;
  if ((r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x180E ||
      r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000 || (r >= 0xE000 && r <= 0xF8FF) ||
      (r >= 0xFDD0 && r <= 0xFDEF) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) ||
      (r & 0xFFFE) == 0xFFFE || r == 0x110BD || (r >= 0x1D173 && r <= 0x1D17A) ||
      (r >= 0xE0000 && r <= 0xE007F) || r >= 0xF0000) {
    return false;
  }
  return true;
}

void appendHex(std::string& out, const char* prefix, std::uint32_t v, int digits) {
  out += prefix;
  // hexDigit keeps only the low four bits, so a shift is enough: 0x1b with two digits gives "1"
  // then "b".
  for (int i = digits - 1; i >= 0; --i) out += hexDigit(v >> (4 * i));
}

// Appends one character (or one invalid byte) and returns the bytes consumed.
std::size_t appendQuoted(std::string& out, std::string_view s, char quote) {
  // s must not be empty: an invalid sequence is written from s[0]. The result is at least 1 there,
  // which keeps quoteText's loop moving.
  char32_t r = 0;
  std::size_t n = decode(s, r);
  if (n == 0) {
    appendHex(out, "\\x", static_cast<unsigned char>(s[0]), 2);
    return 1;
  }
  // Tested before printable, which would let both through bare. Only the quote in use is escaped,
  // so an apostrophe stays as it is inside double quotes.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
  } else if (printable(r)) {
    out.append(s.substr(0, n));
  } else {
    switch (r) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (r < 0x20 || r == 0x7F) {
          appendHex(out, "\\x", r, 2);
        } else if (r < 0x10000) {
          appendHex(out, "\\u", r, 4);
        } else {
          appendHex(out, "\\U", r, 8);
        }
    }
  }
  return n;
}

}  // namespace

std::string quoteText(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) s.remove_prefix(appendQuoted(out, s, '"'));
  out += '"';
  return out;
}

std::string quoteRune(std::string_view s) {
  std::string out = "'";
  // Only the first character is quoted and the rest of s is ignored; an empty s gives ''.
  if (!s.empty()) appendQuoted(out, s, '\'');
  out += '\'';
  return out;
}

std::string escapeControls(std::string_view s) {
  static constexpr char hexDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Works on bytes without decoding: a line feed becomes %0A, while UTF-8 sequences, invalid bytes
  // and a "%" already in s pass unchanged.
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      out += '%';
      out += hexDigits[b >> 4];
      out += hexDigits[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace kestrun::text
