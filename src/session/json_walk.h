// A walk over the scalar values of a JSON text with their JSON pointers (RFC 6901), for the
// extract rules and the discovery. No tree is built.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrun::session {

// Called for each string, number, true, false and null, with its pointer ("/a/0/b") and its
// value (a string decoded, anything else as written). Returns false to stop the walk.
using JsonVisitor = std::function<bool(std::string_view pointer, std::string_view value)>;

// Walks `text`; false when it is not well-formed JSON (nothing is visited then) or nests too
// deep.
bool walkJson(std::string_view text, const JsonVisitor& visit);

// The scalar at `pointer` in `text`, or nothing.
std::optional<std::string> jsonAt(std::string_view text, std::string_view pointer);

// The pointer token for an object key or array index: "~" and "/" escaped.
void appendPointerToken(std::string& pointer, std::string_view key);

}  // namespace kestrun::session
