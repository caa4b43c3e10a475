// Well-formedness check of a JSON text, run over the whole text before anything is filled.
#pragma once

#include <string_view>

#include "base/result.h"

namespace kestrun::scenario::json {

// Fails (wrong) with the message of the first syntax error ("invalid character 'x' looking
// for beginning of value", "unexpected end of JSON input", ...).
// Iterative: nesting depth costs one byte of heap per level, never stack.
Result<void> checkValid(std::string_view text);

}  // namespace kestrun::scenario::json
