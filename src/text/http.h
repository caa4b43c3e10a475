// The bits of HTTP's grammar both clients need: tokens and the usual spelling of a header name.
// Methods and header names are tokens.
#pragma once

#include <string>
#include <string_view>

#include "text/ascii.h"

namespace kestrun::text {

// RFC 9110's tchar.
constexpr bool isTokenChar(char c) {
  if (isAlnum(c)) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

constexpr bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isTokenChar(c)) return false;
  return true;
}

// Upper-cases the first letter and every letter after '-', lower-cases the others:
// "content-TYPE" -> "Content-Type".
inline void foldHeaderName(std::string_view name, std::string& out) {
  out.assign(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? toUpper(c) : toLower(c);
    upper = c == '-';
  }
}

}  // namespace kestrun::text
