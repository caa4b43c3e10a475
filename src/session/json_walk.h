// A walk over the scalar values of a JSON text with their JSON pointers (RFC 6901).
// Internal to src/session: not for use outside it.
// The extract rules and the discovery use it. No tree is built.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun::session {

enum class JsonItem {
  scalar,     // a string, number, true, false or null
  objectEnd,  // the closing brace of an object
  arrayEnd,   // the closing bracket of an array
};

// Called for each scalar with its pointer ("/a/0/b"), its value (a string decoded, anything else
// as written) and the byte range of its literal in the text; and for each object's end with the
// object's pointer and the brace's offset (begin == end), the same for an array's end. Returns
// false to stop the walk.
using JsonVisitor = std::function<bool(JsonItem item, std::string_view pointer,
                                       std::string_view value, std::size_t begin, std::size_t end)>;

// Walks `text`; false when it is not well-formed JSON (nothing is visited then), nests too deep
// or the visitor stopped. With `lowerKeys`, object keys are lower-cased in the pointers (for
// texts whose keys match without regard to case).
bool walkJson(std::string_view text, const JsonVisitor& visit, bool lowerKeys = false);

// The scalar at `pointer` in `text`, or nothing; `tooDeep` then tells a text that nests past
// what the walk follows.
std::optional<std::string> jsonAt(std::string_view text, std::string_view pointer,
                                  bool* tooDeep = nullptr);

// A replacement of text[begin, end), a place the walk reported.
struct TextEdit {
  std::size_t begin = 0, end = 0;
  std::string text;
};

// `text` with the edits made, put together front to back in one pass: editing it in place
// would move the rest of a recording of hundreds of megabytes once per edit. Edits of one
// place keep their order; one that overlaps an earlier one is left out.
std::string applyEdits(std::string_view text, std::vector<TextEdit> edits);

// The pointer token for an object key or array index: "~" and "/" escaped.
void appendPointerToken(std::string& pointer, std::string_view key);

}  // namespace kestrun::session
