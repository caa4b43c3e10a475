// ASCII character classes, independent of the C locale and of the sign of char.
// text is the grammar of the texts the program reads and writes, with no state: ASCII classes,
// UTF-8, quoting in error lines, JSON string literals and the JSON lexer under every JSON reader,
// RFC 3339 times, origins, HTTP tokens, markup escaping.
// May use: none.
#pragma once

#include <string>
#include <string_view>

namespace kestrun::text {

constexpr bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
constexpr bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool isAlnum(char c) {
  return isAlpha(c) || isDigit(c);
}

// The digit's value, or -1 when c is not a hexadecimal digit.
constexpr int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr bool isHex(char c) {
  return hexValue(c) >= 0;
}
// The lower-case digit of a value below 16.
constexpr char hexDigit(unsigned v) {
  return "0123456789abcdef"[v & 15];
}

// HTML's ASCII white space: tab, line feed, form feed, carriage return, space.
constexpr bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
// Blanks as HTTP header values and our own lists are padded with: space and tab.
constexpr bool isBlank(char c) {
  return c == ' ' || c == '\t';
}
constexpr std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// JSON's white space has no form feed.
constexpr bool isJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

constexpr char toLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char toUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// A copy of `s` with its ASCII capitals lower-cased.
inline std::string lowerCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = toLower(c);
  return out;
}

constexpr bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (toLower(a[i]) != toLower(b[i])) return false;
  return true;
}

// `s` starts with `prefix`, ASCII case ignored.
constexpr bool istartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

}  // namespace kestrun::text
