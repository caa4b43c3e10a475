// Scalar conversions of the JSON reader: number and date checks, key folding.
// Internal to src/scenario: not for use outside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "scenario/model.h"

namespace kestrun::scenario::json {

// A number literal that is an integer without fraction or exponent and fits in int64.
std::optional<std::int64_t> parseInt64(std::string_view literal);

// A number literal whose magnitude fits in a 32-bit float.
std::optional<float> parseDecimal32(std::string_view literal);

// An RFC 3339 date-time (fractional seconds allowed, zone "Z" or a numeric offset).
std::optional<TimePoint> parseDateTime(std::string_view text);

// Key-to-field-name match without regard to case: ASCII letters fold, the Kelvin sign folds to
// k and the long s to s.
bool foldEquals(std::string_view key, std::string_view name);

}  // namespace kestrun::scenario::json
