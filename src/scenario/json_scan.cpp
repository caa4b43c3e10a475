/*
 * Checks that a text is exactly one JSON value, with nothing but blanks around it, and words the
 * first error it meets. checkValid runs a Checker, whose run alternates between expecting a value
 * and handling what follows a finished one. Keys and scalars go to helpers that advance the shared
 * cursor p_ and return an error or nothing. Open containers are kept on stack_ instead of in
 * recursive calls, so deep nesting costs heap and not call stack. No value is built or converted.
 */
#include "scenario/json_scan.h"

#include <vector>

#include "text/ascii.h"
#include "text/quote.h"
#include "text/utf8.h"

namespace kestrun::scenario::json {
namespace {

using text::isDigit;
using text::isHex;
constexpr bool isSpace(char c) {
  return text::isJsonSpace(c);
}

// One byte in single quotes: the byte read as a Latin-1 character, escaped as other error
// lines escape characters ('\n', '\x00', '\u0080', 'ï').
std::string quoteByte(unsigned char c) {
  // The two-byte UTF-8 form, used from 0x80 up: 0xef gives 0xc3 0xaf, which is ï.
  const char utf8[2] = {static_cast<char>(0xc0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3f))};
  const char ascii = static_cast<char>(c);
  return text::quoteRune(c < 0x80 ? std::string_view(&ascii, 1) : std::string_view(utf8, 2));
}

std::string invalid(unsigned char c, std::string_view context) {
  std::string msg = "invalid character ";
  msg += quoteByte(c);
  msg += ' ';
  msg += context;
  return msg;
}

// Walks the text once with an explicit stack of open containers.
class Checker {
 public:
  // The bytes are read as unsigned, so that those from 0x80 up do not count as control characters
  // in the comparisons with 0x20.
  explicit Checker(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

  std::optional<std::string> run() {
    // A scalar or an empty container is a finished value and falls through to the inner loop. A
    // container with content is pushed, and the next pass reads its first value. In [1,{}] the 1
    // and the {} each finish a value, and the ] then finishes the array.
    for (;;) {
      // A value is expected here.
      skipSpace();
      if (p_ == end_) return eof();
      unsigned char c = *p_;
      if (c == '{') {
        ++p_;
        skipSpace();
        if (p_ == end_) return eof();
        // An empty object has to be settled before key is called, since key accepts nothing but a
        // quote. For the same reason {"a":1,} fails at its closing brace.
        if (*p_ == '}') {
          ++p_;
        } else {
          stack_.push_back('{');
          if (auto err = key()) return err;
          continue;
        }
      } else if (c == '[') {
        ++p_;
        skipSpace();
        if (p_ == end_) return eof();
        if (*p_ == ']') {
          ++p_;
        } else {
          stack_.push_back('[');
          continue;
        }
      } else if (auto err = scalar(c)) {
        return err;
      }
      // A value has just ended: close containers or move on to the next member.
      for (;;) {
        // Closing a container finishes a value in the container around it, so the loop runs again
        // after each pop: [[1]] takes one round for each closing bracket.
        skipSpace();
        if (stack_.empty()) {
          if (p_ == end_) return std::nullopt;
          return invalid(*p_, "after top-level value");
        }
        if (p_ == end_) return eof();
        unsigned char d = *p_;
        if (stack_.back() == '{') {
          if (d == ',') {
            ++p_;
            skipSpace();
            if (auto err = key()) return err;
            break;
          }
          if (d != '}') return invalid(d, "after object key:value pair");
        } else {
          if (d == ',') {
            ++p_;
            // Back to the outer loop, where a value must follow; in [1,] the bracket is then
            // reported as "looking for beginning of value".
            break;
          }
          if (d != ']') return invalid(d, "after array element");
        }
        ++p_;
        stack_.pop_back();
      }
    }
  }

 private:
  void skipSpace() {
    while (p_ != end_ && isSpace(*p_)) ++p_;
  }

  static std::optional<std::string> eof() { return "unexpected end of JSON input"; }

  // An object key and its colon; the cursor is on the key's first byte after spaces.
  std::optional<std::string> key() {
    // The callers skip blanks before the call, so the cursor may already be at the end, as in a
    // text that stops after a comma.
    if (p_ == end_) return eof();
    if (*p_ != '"') return invalid(*p_, "looking for beginning of object key string");
    if (auto err = string()) return err;
    skipSpace();
    if (p_ == end_) return eof();
    if (*p_ != ':') return invalid(*p_, "after object key");
    ++p_;
    return std::nullopt;
  }

  std::optional<std::string> scalar(unsigned char c) {
    switch (c) {
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        if (c == '-' || isDigit(c)) return number();
        return invalid(c, "looking for beginning of value");
    }
  }

  std::optional<std::string> string() {
    ++p_;  // opening quote
    for (;;) {
      while (p_ != end_ && *p_ >= 0x20 && *p_ != '"' && *p_ != '\\') ++p_;
      if (p_ == end_) return eof();
      unsigned char c = *p_++;
      if (c == '"') return std::nullopt;
      // The scan above stops at a quote, a backslash or a control byte, so what passes this test
      // is a backslash. Bytes from 0x80 up go by without a check of their UTF-8 form.
      if (c < 0x20) return invalid(c, "in string literal");
      // Backslash.
      if (p_ == end_) return eof();
      c = *p_++;
      switch (c) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          break;
        case 'u':
          for (int i = 0; i < 4; ++i) {
            if (p_ == end_) return eof();
            if (!isHex(*p_)) return invalid(*p_, "in \\u hexadecimal character escape");
            ++p_;
          }
          break;
        default:
          return invalid(c, "in string escape code");
      }
    }
  }

  std::optional<std::string> literal(std::string_view word) {
    // scalar chose the word by its first letter, so comparing starts at the second. For trux the
    // message is "invalid character 'x' in literal true (expecting 'e')". Letters after a complete
    // word are left for run to refuse.
    ++p_;
    for (std::size_t i = 1; i < word.size(); ++i, ++p_) {
      if (p_ == end_) return eof();
      if (*p_ != static_cast<unsigned char>(word[i])) {
        std::string context = "in literal ";
        context += word;
        context += " (expecting ";
        context += quoteByte(static_cast<unsigned char>(word[i]));
        context += ')';
        return invalid(*p_, context);
      }
    }
    return std::nullopt;
  }

  // Digits must follow a minus sign, a decimal point and an exponent mark (with its sign).
  std::optional<std::string> digitsAfterMark() {
    if (p_ == end_) return eof();
    if (!isDigit(*p_)) return invalid(*p_, "in numeric literal");
    while (p_ != end_ && isDigit(*p_)) ++p_;
    return std::nullopt;
  }

  std::optional<std::string> number() {
    if (*p_ == '-') {
      ++p_;
      if (p_ == end_) return eof();
      if (!isDigit(*p_)) return invalid(*p_, "in numeric literal");
    }
    // A byte is certain to be here: scalar was given one, and the minus branch has tested for the
    // end. A leading zero stands alone, so in 01 the number ends after the 0 and run reports the 1
    // as "after top-level value".
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && isDigit(*p_)) ++p_;
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (auto err = digitsAfterMark()) return err;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (auto err = digitsAfterMark()) return err;
    }
    return std::nullopt;
  }

  const unsigned char* p_;
  const unsigned char* end_;
  // The opening bracket of each container that is still open, innermost last; it decides whether a
  // comma leads to a key or a value and which bracket may close.
  std::vector<char> stack_;
};

}  // namespace

Result<void> checkValid(std::string_view text) {
  // A text that is empty or all blanks fails too, with "unexpected end of JSON input".
  if (auto err = Checker(text).run()) return Failure::wrong(std::move(*err));
  return {};
}

}  // namespace kestrun::scenario::json
