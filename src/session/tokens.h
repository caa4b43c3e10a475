// What a token is made of, for the discovery of carried values.
// Internal to src/session: not for use outside it.
#pragma once

#include <string_view>

#include "text/ascii.h"

namespace kestrun::session {

inline bool isTokenChar(char c) {
  return text::isAlnum(c) || c == '_' || c == '-';
}

// A percent escape (%22) at `i` separates like the character it stands for.
inline bool isEscape(std::string_view s, std::size_t i) {
  return s[i] == '%' && i + 2 < s.size() && text::isHex(s[i + 1]) && text::isHex(s[i + 2]);
}

// True when a token may start at `at`: nothing, a separator or a percent escape before it.
inline bool tokenStartsAt(std::string_view s, std::size_t at) {
  return at == 0 || !isTokenChar(s[at - 1]) || (at >= 3 && isEscape(s, at - 3));
}

}  // namespace kestrun::session
