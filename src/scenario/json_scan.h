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

}  // namespace kestrun::scenario::json
