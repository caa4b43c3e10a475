// The JSON walk, a value found by its pointer, and edits applied to a JSON text.
#include "session/json_walk.h"

#include <algorithm>
#include <vector>

#include "scenario/json_scan.h"
#include "text/ascii.h"
#include "text/json_lexer.h"

namespace kestrun::session {
namespace {

using text::json::Token;

// Limits the recursion: 256 nested containers pass and the next one ends the walk with false,
// after the visitor may already have seen earlier items.
constexpr int maxDepth = 256;

class Walker {
 public:
  Walker(std::string_view text, const JsonVisitor& visit, bool lowerKeys)
      : lex_(text), visit_(visit), lowerKeys_(lowerKeys) {}

  // The text is well-formed: only the depth can stop the walk early.
  bool run() {
    std::string pointer;
    return value(pointer, 0);
  }

 private:
  bool value(std::string& pointer, int depth) {
    const Token t = lex_.next();
    if (t == Token::beginObject || t == Token::beginArray) {
      if (depth >= maxDepth) return false;
      const bool object = t == Token::beginObject;
      const std::size_t base = pointer.size();
      for (std::size_t index = 0;; ++index) {
        int c = lex_.peek();
        if (c == '}' || c == ']') {
          pointer.resize(base);
          const std::size_t at = lex_.offset();
          lex_.next();
          stopped_ =
              !visit_(object ? JsonItem::objectEnd : JsonItem::arrayEnd, pointer, {}, at, at);
          return !stopped_;
        }
        if (c == ',') lex_.next();
        pointer.resize(base);
        if (object) {
          lex_.next();
          lex_.decodeInto(key_);
          if (lowerKeys_)
            for (char& k : key_) k = text::toLower(k);
          appendPointerToken(pointer, key_);
          lex_.next();  // :
        } else {
          pointer += '/';
          pointer += std::to_string(index);
        }
        if (!value(pointer, depth + 1) || stopped_) return false;
      }
    }
    const std::string_view v = t == Token::string ? lex_.decoded(scalar_) : lex_.body();
    stopped_ = !visit_(JsonItem::scalar, pointer, v, lex_.begin(), lex_.end());
    return !stopped_;
  }

  text::json::Lexer lex_;
  const JsonVisitor& visit_;
  bool lowerKeys_;
  std::string key_;
  std::string scalar_;
  bool stopped_ = false;
};

}  // namespace

void appendPointerToken(std::string& pointer, std::string_view key) {
  // The key a/b~c is appended as /a~1b~0c, so a slash inside a key cannot be taken for a level.
  pointer += '/';
  for (char c : key) {
    if (c == '~')
      pointer += "~0";
    else if (c == '/')
      pointer += "~1";
    else
      pointer += c;
  }
}

bool walkJson(std::string_view text, const JsonVisitor& visit, bool lowerKeys) {
  if (!scenario::json::checkValid(text)) return false;
  Walker w(text, visit, lowerKeys);
  return w.run();
}

std::optional<std::string> jsonAt(std::string_view text, std::string_view pointer, bool* tooDeep) {
  std::optional<std::string> found;
  if (!scenario::json::checkValid(text)) return found;
  const JsonVisitor visit = [&](JsonItem item, std::string_view at, std::string_view value,
                                std::size_t, std::size_t) {
    if (item != JsonItem::scalar || at != pointer) return true;
    found.emplace(value);
    return false;
  };
  Walker w(text, visit, false);
  const bool whole = w.run();
  if (tooDeep != nullptr) *tooDeep = !whole && !found;
  return found;
}

std::string applyEdits(std::string_view text, std::vector<TextEdit> edits) {
  std::stable_sort(edits.begin(), edits.end(),
                   [](const TextEdit& a, const TextEdit& b) { return a.begin < b.begin; });
  std::size_t size = text.size();
  for (const TextEdit& e : edits) size += e.text.size();
  std::string out;
  out.reserve(size);
  std::size_t at = 0;
  for (const TextEdit& e : edits) {
    if (e.begin < at || e.end < e.begin || e.end > text.size()) continue;
    out.append(text, at, e.begin - at);
    out += e.text;
    at = e.end;
  }
  out.append(text, at);
  return out;
}

}  // namespace kestrun::session
