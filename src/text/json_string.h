// JSON string literals: writing one, and decoding the body of one that was already checked.
#pragma once

#include <string>
#include <string_view>

namespace kestrun::text {

// `s` as a JSON string literal, quotes included: `"` and `\` escaped, \n \r \t short, every
// other control byte (and DEL) as \u00XX; other bytes as they are.
void appendJsonQuoted(std::string& out, std::string_view s);
std::string jsonQuoted(std::string_view s);

// The body of a string literal (between its quotes, its escapes known to be complete and
// valid) decoded into out: escapes resolved, each byte of invalid UTF-8 and each lone
// surrogate escape replaced by U+FFFD.
void unquoteJson(std::string_view body, std::string& out);

}  // namespace kestrun::text
