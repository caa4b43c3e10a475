// Fuzzes the JSON lexer against Boost.JSON, an independent reader: the validity scan built on
// the lexer accepts the texts Boost.JSON accepts, and the strings and keys of such a text decode
// to the same values. The lexer also runs bare over any text, as the readers of checked texts
// run it: its tokens follow each other inside the text.
#include <boost/json/basic_parser_impl.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "scenario/json_scan.h"
#include "text/json_lexer.h"
#include "text/utf8.h"

namespace {

using boost::json::error_code;
using kestrun::text::json::Lexer;
using kestrun::text::json::Token;

// Boost.JSON's events, of which only the strings (keys too) in order are kept.
struct Strings {
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;
  std::vector<std::string> all;
  std::string part;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t, error_code&) { return true; }
  bool on_object_begin(error_code&) { return true; }
  bool on_object_end(std::size_t, error_code&) { return true; }
  bool on_string_part(boost::json::string_view s, std::size_t, error_code&) {
    part.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t n, error_code& ec) {
    on_string_part(s, n, ec);
    all.push_back(std::move(part));
    part.clear();
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t n, error_code& ec) {
    return on_string_part(s, n, ec);
  }
  bool on_key(boost::json::string_view s, std::size_t n, error_code& ec) {
    return on_string(s, n, ec);
  }
  bool on_number_part(boost::json::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, boost::json::string_view, error_code&) { return true; }
  bool on_uint64(std::uint64_t, boost::json::string_view, error_code&) { return true; }
  bool on_double(double, boost::json::string_view, error_code&) { return true; }
  bool on_bool(bool, error_code&) { return true; }
  bool on_null(error_code&) { return true; }
  bool on_comment_part(boost::json::string_view, error_code&) { return true; }
  bool on_comment(boost::json::string_view, error_code&) { return true; }
};

// Boost.JSON keeps invalid UTF-8 as it is; the lexer's values have U+FFFD for each such byte.
std::string replaceInvalid(std::string_view s) {
  std::string out;
  char32_t r;
  while (!s.empty()) {
    const std::size_t n = kestrun::text::decodeUtf8(s, r);
    out += n == 0 ? kestrun::text::replacementChar : s.substr(0, n);
    s.remove_prefix(n == 0 ? 1 : n);
  }
  return out;
}

// Bare tokens: each starts at or after the end of the one before and ends inside the text.
std::vector<std::string> tokenStrings(std::string_view text) {
  Lexer lex(text);
  std::vector<std::string> strings;
  std::size_t last = 0;
  for (;;) {
    const Token t = lex.next();
    if (t == Token::end || t == Token::fault) break;
    if (lex.begin() < last || lex.end() <= lex.begin() || lex.end() > text.size()) std::abort();
    last = lex.end();
    if (t == Token::string) {
      std::string buffer;
      strings.emplace_back(lex.decoded(buffer));
    }
  }
  return strings;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> ours = tokenStrings(text);
  const bool valid = static_cast<bool>(kestrun::scenario::json::checkValid(text));

  boost::json::parse_options options;
  options.max_depth = size + 1;
  options.allow_invalid_utf8 = true;
  boost::json::basic_parser<Strings> parser(options);
  error_code ec;
  const std::size_t read = parser.write_some(false, text.data(), text.size(), ec);
  const bool theirs = !ec && read == size;

  // Where the two may differ by design: the lexer replaces a lone surrogate escape, Boost.JSON
  // refuses it (at times as a plain syntax error), and refuses exponents past its range.
  const bool surrogate =
      text.find("\\ud") != std::string_view::npos || text.find("\\uD") != std::string_view::npos;
  if (theirs && !valid) std::abort();
  if (valid && !theirs && !surrogate && ec != boost::json::error::exponent_overflow) std::abort();
  if (valid && theirs) {
    const std::vector<std::string>& boost = parser.handler().all;
    if (boost.size() != ours.size()) std::abort();
    for (std::size_t i = 0; i < ours.size(); ++i)
      if (replaceInvalid(boost[i]) != ours[i]) std::abort();
  }
  return 0;
}
