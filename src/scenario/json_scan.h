// Well-formedness check of a JSON text, run over the whole text before anything is filled.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrun::scenario::json {

// The message of the first syntax error ("invalid character 'x' looking for beginning of
// value", "unexpected end of JSON input", ...), or nothing for a well-formed text.
// Iterative: nesting depth costs one byte of heap per level, never stack.
std::optional<std::string> checkValid(std::string_view text);

// One byte in single quotes as syntax errors show it: printable ASCII as it is, control
// characters escaped ('\n', '\x00'), a byte >= 0x80 as the Latin-1 character of that byte.
std::string quoteChar(unsigned char c);

}  // namespace kestrun::scenario::json
