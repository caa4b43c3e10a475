#include "session/json_walk.h"

#include <algorithm>
#include <vector>

#include "scenario/json_scan.h"
#include "text/ascii.h"
#include "text/json_string.h"

namespace kestrun::session {
namespace {

constexpr int maxDepth = 256;

class Walker {
 public:
  Walker(std::string_view text, const JsonVisitor& visit, bool lowerKeys)
      : begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        visit_(visit),
        lowerKeys_(lowerKeys) {}

  // The text is well-formed: only the depth can stop the walk early.
  bool run() {
    std::string pointer;
    return value(pointer, 0);
  }

 private:
  void skipSpace() {
    while (p_ < end_ && text::isJsonSpace(*p_)) ++p_;
  }

  // The body of the string literal at p_ (between its quotes); p_ moves past it.
  std::string_view literal() {
    const char* start = ++p_;
    while (*p_ != '"') p_ += *p_ == '\\' ? 2 : 1;
    return std::string_view(start, static_cast<std::size_t>(p_++ - start));
  }

  bool value(std::string& pointer, int depth) {
    skipSpace();
    if (*p_ == '{' || *p_ == '[') {
      if (depth >= maxDepth) return false;
      const bool object = *p_ == '{';
      ++p_;
      const std::size_t base = pointer.size();
      for (std::size_t index = 0;; ++index) {
        skipSpace();
        if (*p_ == '}' || *p_ == ']') {
          pointer.resize(base);
          const std::size_t at = offset(p_);
          ++p_;
          stopped_ =
              !visit_(object ? JsonItem::objectEnd : JsonItem::arrayEnd, pointer, {}, at, at);
          return !stopped_;
        }
        if (*p_ == ',') {
          ++p_;
          skipSpace();
        }
        pointer.resize(base);
        if (object) {
          text::unquoteJson(literal(), key_);
          if (lowerKeys_)
            for (char& c : key_) c = text::toLower(c);
          appendPointerToken(pointer, key_);
          skipSpace();
          ++p_;  // ':'
        } else {
          pointer += '/';
          pointer += std::to_string(index);
        }
        if (!value(pointer, depth + 1) || stopped_) return false;
      }
    }
    const char* start = p_;
    if (*p_ == '"') {
      text::unquoteJson(literal(), scalar_);
      stopped_ = !visit_(JsonItem::scalar, pointer, scalar_, offset(start), offset(p_));
      return !stopped_;
    }
    while (p_ < end_ && *p_ != ',' && *p_ != '}' && *p_ != ']' && !text::isJsonSpace(*p_)) ++p_;
    stopped_ = !visit_(JsonItem::scalar, pointer,
                       std::string_view(start, static_cast<std::size_t>(p_ - start)), offset(start),
                       offset(p_));
    return !stopped_;
  }

  std::size_t offset(const char* at) const { return static_cast<std::size_t>(at - begin_); }

  const char* begin_;
  const char* p_;
  const char* end_;
  const JsonVisitor& visit_;
  bool lowerKeys_;
  std::string key_;
  std::string scalar_;
  bool stopped_ = false;
};

}  // namespace

void appendPointerToken(std::string& pointer, std::string_view key) {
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
