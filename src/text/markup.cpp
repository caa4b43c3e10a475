// Markup escaping: the reserved characters as entities, bad bytes and control characters replaced.
#include "text/markup.h"

#include "text/utf8.h"

namespace kestrun::text {

void appendMarkupEscaped(std::string& out, std::string_view s) {
  while (!s.empty()) {
    char32_t c = 0;
    const std::size_t n = decodeUtf8(s, c);
    // An invalid sequence costs one byte and one U+FFFD, and decoding resumes at the next byte; a
    // refused control character is dropped whole.
    if (n == 0 || (c < 0x20 && c != '\t' && c != '\n' && c != '\r')) {
      out += replacementChar;
      s.remove_prefix(n == 0 ? 1 : n);
      continue;
    }
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        // The numeric form is used since HTML 4 does not define &apos;.
        out += "&#39;";
        break;
      default:
        // The source bytes are copied as they stand, with no need to encode c again.
        out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
}

std::string markupEscaped(std::string_view s) {
  std::string out;
  appendMarkupEscaped(out, s);
  return out;
}

}  // namespace kestrun::text
