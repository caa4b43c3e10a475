// The well-formedness check: one walk with a stack of open containers, and its messages.
#include "scenario/json_scan.h"

#include <vector>

#include "text/json_lexer.h"
#include "text/quote.h"

namespace kestrun::scenario::json {
namespace {

using text::json::Lexer;
using text::json::Place;
using text::json::Token;

// One byte in single quotes: the byte read as a Latin-1 character, escaped as other error
// lines escape characters ('\n', '\x00', '\u0080', 'ï').
std::string quoteByte(unsigned char c) {
  // The two-byte UTF-8 form, used from 0x80 up: 0xef gives 0xc3 0xaf, which is ï.
  const char utf8[2] = {static_cast<char>(0xc0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3f))};
  const char ascii = static_cast<char>(c);
  return text::quoteRune(c < 0x80 ? std::string_view(&ascii, 1) : std::string_view(utf8, 2));
}

std::string invalid(int c, std::string_view context) {
  std::string msg = "invalid character ";
  msg += quoteByte(static_cast<unsigned char>(c));
  msg += ' ';
  msg += context;
  return msg;
}

// Walks the tokens once with an explicit stack of open containers.
class Checker {
 public:
  explicit Checker(std::string_view text) : text_(text), lex_(text) {}

  std::optional<std::string> run() {
    for (;;) {
      // A value is expected here.
      const int c = lex_.peek();
      if (c < 0) return eof();
      if (c == '{' || c == '[') {
        lex_.next();
        const int d = lex_.peek();
        if (d < 0) return eof();
        if (d == (c == '{' ? '}' : ']')) {
          lex_.next();
        } else {
          stack_.push_back(static_cast<char>(c));
          if (c == '[') continue;
          if (auto err = key()) return err;
          continue;
        }
      } else if (auto err = scalar()) {
        return err;
      }
      // A value has just ended: close containers or move on to the next member.
      for (;;) {
        const int d = lex_.peek();
        if (stack_.empty()) {
          if (d < 0) return std::nullopt;
          return invalid(d, "after top-level value");
        }
        if (d < 0) return eof();
        const bool object = stack_.back() == '{';
        lex_.next();
        if (d == ',') {
          if (!object) break;
          if (auto err = key()) return err;
          break;
        }
        if (d != (object ? '}' : ']'))
          return invalid(d, object ? "after object key:value pair" : "after array element");
        stack_.pop_back();
      }
    }
  }

 private:
  static std::optional<std::string> eof() { return "unexpected end of JSON input"; }

  // An object key and its colon.
  std::optional<std::string> key() {
    const int c = lex_.peek();
    if (c < 0) return eof();
    if (c != '"') return invalid(c, "looking for beginning of object key string");
    if (lex_.next() == Token::fault) return faultMessage();
    const int d = lex_.peek();
    if (d < 0) return eof();
    if (d != ':') return invalid(d, "after object key");
    lex_.next();
    return std::nullopt;
  }

  std::optional<std::string> scalar() {
    switch (lex_.next()) {
      case Token::string:
      case Token::number:
      case Token::trueWord:
      case Token::falseWord:
      case Token::nullWord:
        return std::nullopt;
      case Token::fault:
        return faultMessage();
      default:  // punctuation
        return invalid(text_[lex_.begin()], "looking for beginning of value");
    }
  }

  std::string faultMessage() const {
    const text::json::Fault& f = lex_.fault();
    if (f.eof) return *eof();
    const int c = static_cast<unsigned char>(text_[f.at]);
    switch (f.place) {
      case Place::start:
        return invalid(c, "looking for beginning of value");
      case Place::string:
        return invalid(c, "in string literal");
      case Place::escape:
        return invalid(c, "in string escape code");
      case Place::hex:
        return invalid(c, "in \\u hexadecimal character escape");
      case Place::number:
        return invalid(c, "in numeric literal");
      case Place::literal:
        break;
    }
    std::string context = "in literal ";
    context += f.word;
    context += " (expecting ";
    context += quoteByte(static_cast<unsigned char>(f.expected));
    context += ')';
    return invalid(c, context);
  }

  std::string_view text_;
  Lexer lex_;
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
