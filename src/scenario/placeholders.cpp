// Body placeholders replaced with the values of the scenario's dictionaries.
#include <re2/re2.h>

#include <cstring>

#include "base/random.h"
#include "scenario/scenario.h"

namespace kestrun::scenario {
namespace {

// The segment's replacement: a value of the dictionary it names, else the name alone.
void appendSegment(std::string& out, std::string_view segment, const EX& ex) {
  if (segment.empty() || segment.front() != '@') {
    out += segment;
    return;
  }
  std::string_view name = segment.substr(1);
  auto dict = ex.Dicts.find(std::string(name));
  if (dict == ex.Dicts.end()) {
    out += name;
  } else if (const auto& values = dict->second.Values; !values.empty()) {
    out += values[randBelow(values.size())];
  }  // a dictionary without values gives the empty text
}

}  // namespace

std::string ParseForDict(std::string_view text, const EX& ex) {
  if (text.empty()) return {};
  const char* at = static_cast<const char*>(std::memchr(text.data(), '@', text.size()));
  if (at == nullptr) return std::string(text);

  static const RE2 placeholder(R"((?:[\\|"|'|:|;|\s|=]@)(\w+)(?:[\\|"|'|:|;|\s|&|,|.|}]))",
                               RE2::Latin1);
  std::string out;
  out.reserve(text.size() + 64);
  // Cut points: 0, then for each match its start + 1 and end - 1, then the length. The
  // segments between them are replaced one by one.
  std::size_t cut = 0;
  std::size_t pos = 0;
  re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece match;
  for (;;) {
    // A match begins one byte before an at sign, so the search can start there.
    const char* next = pos + 1 < text.size()
                           ? static_cast<const char*>(
                                 std::memchr(text.data() + pos + 1, '@', text.size() - pos - 1))
                           : nullptr;
    if (next == nullptr) break;
    std::size_t from = static_cast<std::size_t>(next - text.data()) - 1;
    if (!placeholder.Match(whole, from, text.size(), RE2::UNANCHORED, &match, 1)) break;
    std::size_t start = static_cast<std::size_t>(match.data() - text.data());
    std::size_t end = start + match.size();
    appendSegment(out, text.substr(cut, start + 1 - cut), ex);
    appendSegment(out, text.substr(start + 1, end - 1 - (start + 1)), ex);
    cut = end - 1;
    // The trailing delimiter cannot lead the next placeholder.
    pos = end;
  }
  appendSegment(out, text.substr(cut), ex);
  return out;
}

}  // namespace kestrun::scenario
