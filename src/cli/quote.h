#pragma once

#include <string>
#include <string_view>

namespace kestrun::cli {

// Double-quoted form with backslash escapes: quotes, backslashes and unprintable characters
// escaped, invalid UTF-8 bytes as \xNN, printable UTF-8 kept as it is.
std::string quoteText(std::string_view s);

}  // namespace kestrun::cli
