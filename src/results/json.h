// A small JSON tree for the summary file: read whole, written with a pretty printer.
// Internal to src/results: not for use outside it.
// Integers are kept exactly (64-bit), other numbers as doubles.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace kestrun::results::json {

struct Value;
using Array = std::vector<Value>;
using Object = std::vector<std::pair<std::string, Value>>;  // in written order

struct Value {
  std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, Array, Object> v = nullptr;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v(b) {}
  Value(int i) : v(std::int64_t{i}) {}
  Value(std::int64_t i) : v(i) {}
  Value(std::uint64_t i) : v(static_cast<std::int64_t>(i)) {}
  Value(double d) : v(d) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(Array a) : v(std::move(a)) {}
  Value(Object o) : v(std::move(o)) {}

  const Value* find(std::string_view key) const;  // in an object; nullptr otherwise
  const Array* array() const { return std::get_if<Array>(&v); }
  const Object* object() const { return std::get_if<Object>(&v); }
  const std::string* string() const { return std::get_if<std::string>(&v); }
  std::optional<std::int64_t> integer() const;
  std::optional<double> number() const;  // an integer too
  std::optional<bool> boolean() const;
};

// Pretty-printed with two spaces; an array of scalars stays on one line.
std::string write(const Value& value);
// The whole text must be one value (blanks around it allowed). Nesting is bounded.
Result<Value> parse(std::string_view text);

}  // namespace kestrun::results::json
