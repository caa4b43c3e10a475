// A string token's body: whether it is plain (no escapes, valid UTF-8), and decoded.
#include "text/json_lexer.h"

#include "text/json_string.h"
#include "text/utf8.h"

namespace kestrun::text::json {

bool Lexer::plain() const {
  if (escaped_) return false;
  if (!high_) return true;
  std::string_view rest = body_;
  char32_t r;
  while (!rest.empty()) {
    const std::size_t n = decodeUtf8(rest, r);
    if (n == 0) return false;
    rest.remove_prefix(n);
  }
  return true;
}

std::string_view Lexer::decoded(std::string& buffer) const {
  if (plain()) return body_;
  unquoteJson(body_, buffer);
  return buffer;
}

void Lexer::decodeInto(std::string& out) const {
  if (plain()) {
    out.assign(body_);
  } else {
    unquoteJson(body_, out);
  }
}

}  // namespace kestrun::text::json
