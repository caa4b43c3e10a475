// The JSON tokeniser every JSON reader stands on.
// It reads punctuation, strings, numbers and the three words, each with its place in the text, and
// tells where and why a malformed token broke.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "text/ascii.h"

namespace kestrun::text::json {

enum class Token : std::uint8_t {
  beginObject,
  endObject,
  beginArray,
  endArray,
  comma,
  colon,
  string,  // body() is what stands between the quotes, escapes as written
  number,  // body() is the literal
  trueWord,
  falseWord,
  nullWord,
  end,    // nothing but blanks is left
  fault,  // a malformed token: fault() says where and why
};

// Where a malformed token broke.
enum class Place : std::uint8_t {
  start,    // its first byte begins no token
  string,   // a control byte inside a string
  escape,   // the byte after a backslash
  hex,      // the four digits of a \u escape
  literal,  // true, false or null misspelt
  number,   // no digit after '-', '.', 'e' or the exponent's sign
};

struct Fault {
  Place place = Place::start;
  bool eof = false;       // the text ended inside the token
  std::size_t at = 0;     // the offending byte's offset; the text's size when eof
  std::string_view word;  // the literal that was being read (Place::literal)
  char expected = 0;      // the byte that literal wanted at `at`
};

// Reads tokens front to back. Nothing is allocated: a string token is a view of its body, and
// only decodeInto copies (and decodes, when the body holds escapes or invalid UTF-8).
class Lexer {
 public:
  explicit Lexer(std::string_view text)
      : text_(text), p_(bytes(text.data())), end_(p_ + text.size()) {}

  // The first byte of the next token, blanks skipped; -1 at the end of the text.
  int peek() {
    skipBlanks();
    return p_ == end_ ? -1 : *p_;
  }

  Token next() {
    skipBlanks();
    begin_ = p_;
    if (p_ == end_) return Token::end;
    switch (*p_) {
      case '{':
        return punct(Token::beginObject);
      case '}':
        return punct(Token::endObject);
      case '[':
        return punct(Token::beginArray);
      case ']':
        return punct(Token::endArray);
      case ',':
        return punct(Token::comma);
      case ':':
        return punct(Token::colon);
      case '"':
        return string();
      case 't':
        return word("true", Token::trueWord);
      case 'f':
        return word("false", Token::falseWord);
      case 'n':
        return word("null", Token::nullWord);
      default:
        if (*p_ == '-' || isDigit(static_cast<char>(*p_))) return number();
        return fail(Place::start);
    }
  }

  // The last token: a string's body, a number or a word as written.
  std::string_view body() const { return body_; }
  // The last token's first offset and the offset just past it (a string's quotes included).
  std::size_t begin() const { return offsetOf(begin_); }
  std::size_t end() const { return offset(); }
  // Where the next token is looked for.
  std::size_t offset() const { return offsetOf(p_); }
  std::string_view since(std::size_t from) const { return text_.substr(from, offset() - from); }
  // Goes on from `at`, for a reader that read a token its own way.
  void seek(std::size_t at) { p_ = bytes(text_.data()) + at; }
  const Fault& fault() const { return fault_; }

  // The last string token's body can stand for its value: no escape, valid UTF-8.
  bool plain() const;
  // The last string token's value; a view of the body when it is plain, else decoded into
  // `buffer` (each byte of invalid UTF-8 and each lone surrogate as U+FFFD).
  std::string_view decoded(std::string& buffer) const;
  void decodeInto(std::string& out) const;

 private:
  static const unsigned char* bytes(const char* s) {
    return reinterpret_cast<const unsigned char*>(s);
  }
  std::size_t offsetOf(const unsigned char* at) const {
    return static_cast<std::size_t>(at - bytes(text_.data()));
  }
  void skipBlanks() {
    while (p_ != end_ && isJsonSpace(static_cast<char>(*p_))) ++p_;
  }
  Token punct(Token t) {
    ++p_;
    body_ = {};
    return t;
  }
  Token fail(Place place) {
    fault_ = Fault{};
    fault_.place = place;
    fault_.eof = p_ == end_;
    fault_.at = offsetOf(p_);
    return Token::fault;
  }
  bool digit() const { return p_ != end_ && isDigit(static_cast<char>(*p_)); }
  Token word(std::string_view w, Token t);
  Token number();
  Token string();
  static const unsigned char* plainRun(const unsigned char* p, const unsigned char* end,
                                       bool& high);

  std::string_view text_;
  const unsigned char* p_;
  const unsigned char* end_;
  const unsigned char* begin_ = p_;
  std::string_view body_;
  bool escaped_ = false;  // the last string holds a backslash
  bool high_ = false;     // the last string holds a byte above 0x7f
  Fault fault_;
};

inline Token Lexer::word(std::string_view w, Token t) {
  for (char c : w) {
    if (p_ == end_ || *p_ != static_cast<unsigned char>(c)) {
      fail(Place::literal);
      fault_.word = w;
      fault_.expected = c;
      return Token::fault;
    }
    ++p_;
  }
  body_ = w;
  return t;
}

inline Token Lexer::number() {
  if (*p_ == '-') {
    ++p_;
    if (!digit()) return fail(Place::number);
  }
  if (*p_ == '0') {
    ++p_;
  } else {
    while (digit()) ++p_;
  }
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    if (!digit()) return fail(Place::number);
    while (digit()) ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (!digit()) return fail(Place::number);
    while (digit()) ++p_;
  }
  body_ = {reinterpret_cast<const char*>(begin_), static_cast<std::size_t>(p_ - begin_)};
  return Token::number;
}

inline Token Lexer::string() {
  const unsigned char* from = ++p_;
  escaped_ = false;
  high_ = false;
  for (;;) {
    p_ = plainRun(p_, end_, high_);
    if (p_ == end_) return fail(Place::string);
    if (*p_ == '"') break;
    if (*p_ < 0x20) return fail(Place::string);
    escaped_ = true;  // a backslash
    if (++p_ == end_) return fail(Place::escape);
    switch (*p_) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        ++p_;
        break;
      case 'u':
        ++p_;
        for (int i = 0; i < 4; ++i, ++p_)
          if (p_ == end_ || !isHex(static_cast<char>(*p_))) return fail(Place::hex);
        break;
      default:
        return fail(Place::escape);
    }
  }
  body_ = {reinterpret_cast<const char*>(from), static_cast<std::size_t>(p_ - from)};
  ++p_;  // the closing quote
  return Token::string;
}

// The end of the run from p of bytes a string takes as they are (not '"', '\\' nor a control
// byte); `high` is set when one of them is above 0x7f. Eight bytes a step on little-endian
// machines (never reading past `end`): strings are most of a recording's bytes.
inline const unsigned char* Lexer::plainRun(const unsigned char* p, const unsigned char* end,
                                            bool& high) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t ones = 0x0101010101010101u, highs = ones * 0x80;
    std::uint64_t seen = 0;
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      const std::uint64_t q = w ^ (ones * '"'), b = w ^ (ones * '\\');
      // The lowest set bit of each term marks exactly the first byte of its kind (a borrow
      // only starts at such a byte); bits above it may be false and are not looked at.
      const std::uint64_t hit =
          (((q - ones) & ~q) | ((b - ones) & ~b) | ((w - ones * 0x20) & ~w)) & highs;
      if (hit != 0) {
        const int n = std::countr_zero(hit) / 8;
        seen |= w & ((std::uint64_t{1} << (8 * n)) - 1);
        high = high || (seen & highs) != 0;
        return p + n;
      }
      seen |= w;
      p += 8;
    }
    high = high || (seen & highs) != 0;
  }
  while (p != end && *p >= 0x20 && *p != '"' && *p != '\\') {
    high = high || *p >= 0x80;
    ++p;
  }
  return p;
}

}  // namespace kestrun::text::json
