// Text for XML and HTML documents: escaped for element content and quoted attributes alike.
#pragma once

#include <string>
#include <string_view>

namespace kestrun::text {

// `&`, `<`, `>`, `"` and `'` as entities; control bytes XML 1.0 cannot carry (all below 0x20
// but tab, line feed and carriage return) and bytes that are not valid UTF-8 as U+FFFD.
void appendMarkupEscaped(std::string& out, std::string_view s);
std::string markupEscaped(std::string_view s);

}  // namespace kestrun::text
