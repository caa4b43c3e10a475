// Quoting of user text inside error lines: double quotes and backslash escapes.
// That is how users see them in other command-line tools.
#pragma once

#include <string>
#include <string_view>

namespace kestrun::text {

// The whole text in double quotes; `\"`, `\\`, control escapes, \xNN for bytes that are not
// UTF-8, \uNNNN / \UNNNNNNNN for characters that do not print.
std::string quoteText(std::string_view s);
// The first character of `s` in single quotes, escaped the same way.
std::string quoteRune(std::string_view s);

// `s` with its control bytes (below 0x20, and 0x7F) as %XX, the way a URL escapes them, so
// that a URL echoed in a line of output stays on that line.
std::string escapeControls(std::string_view s);

}  // namespace kestrun::text
