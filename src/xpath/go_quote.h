// Quoting of expressions in error texts: double-quoted with backslash escapes, the way
// scenario authors see them in other tools' messages.
#pragma once

#include <string>
#include <string_view>

namespace kestrun::xpath {

// The whole text in double quotes; `\"`, `\\`, control escapes, \xNN for bytes that are not
// UTF-8, \uNNNN / \UNNNNNNNN for characters that do not print.
std::string goQuote(std::string_view s);
// The first character of `s` in single quotes, escaped the same way.
std::string goQuoteRune(std::string_view s);

}  // namespace kestrun::xpath
