// JSON string literals written with the escapes JSON requires, and checked bodies decoded.
#include "text/json_string.h"

#include <cstdint>

#include "text/ascii.h"
#include "text/utf8.h"

namespace kestrun::text {
namespace {

// The four hex digits of a \u escape at s (pointing at the 'u'), or -1.
long hex4(const unsigned char* s, const unsigned char* end) {
  // Five bytes are the 'u' and its digits. The largest value is 0xffff, so -1 cannot be mistaken
  // for one.
  if (end - s < 5 || s[0] != 'u') return -1;
  long v = 0;
  for (int i = 1; i <= 4; ++i) {
    int h = hexValue(static_cast<char>(s[i]));
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

}  // namespace

void appendJsonQuoted(std::string& out, std::string_view s) {
  out += '"';
  // Unsigned, or bytes from 0x80 up could turn negative and pass as control bytes.
  for (unsigned char c : s) {
    const char* shortForm = c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : nullptr;
    if (shortForm) {
      out += shortForm;
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\u00";
      out += hexDigit(c >> 4);
      out += hexDigit(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

std::string jsonQuoted(std::string_view s) {
  std::string out;
  appendJsonQuoted(out, s);
  return out;
}

void unquoteJson(std::string_view body, std::string& out) {
  // `body` must not view `out`, which is emptied before the first read.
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
          // s is already past the 'u', hence s - 1.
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
          appendUtf8(out, static_cast<char32_t>(r));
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
      char32_t r;
      std::size_t n =
          decodeUtf8({reinterpret_cast<const char*>(s), static_cast<std::size_t>(end - s)}, r);
      // Goes on by one byte only: a cut-off E2 82 becomes two U+FFFD.
      if (n == 0) {
        out += replacementChar;
        ++s;
      } else {
        out.append(reinterpret_cast<const char*>(s), n);
        s += n;
      }
    }
  }
}

}  // namespace kestrun::text
