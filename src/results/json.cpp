// The JSON tree's parser and pretty printer, and its accessors.
#include "results/json.h"

#include <charconv>
#include <cmath>

#include "text/ascii.h"
#include "text/json_lexer.h"
#include "text/json_string.h"

namespace kestrun::results::json {

// Searches from the front, so with a repeated key the earlier entry wins; the parser keeps both.
// The pointer leads into this tree and holds only while the object is neither changed nor
// destroyed.
const Value* Value::find(std::string_view key) const {
  if (const Object* o = object())
    for (const auto& [k, val] : *o)
      if (k == key) return &val;
  return nullptr;
}

// Does not convert: 3.0 is parsed as a double and yields nothing here.
std::optional<std::int64_t> Value::integer() const {
  if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
  return std::nullopt;
}

// An integer beyond 2^53 may be rounded by the conversion; integer() gives it exactly.
std::optional<double> Value::number() const {
  if (auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (auto* d = std::get_if<double>(&v)) return *d;
  return std::nullopt;
}

std::optional<bool> Value::boolean() const {
  if (auto* b = std::get_if<bool>(&v)) return *b;
  return std::nullopt;
}

namespace {

using text::json::Place;
using text::json::Token;

bool isScalar(const Value& v) {
  return !v.array() && !v.object();
}

// `depth` is the level of the value itself and its members go one step further in. At depth 1
// `pad` is 4 spaces and `closePad` 2, which lines the closing bracket up with the line that opened
// it. The opening bracket gets no indent here, as the caller has already written what stands
// before it.
void writeValue(std::string& out, const Value& value, int depth) {
  const std::string pad(2 * (depth + 1), ' ');
  const std::string closePad(2 * depth, ' ');
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no spelling for infinity or NaN, so they become null, and number() yields
          // nothing for them after reading back.
          if (!std::isfinite(x)) {
            out += "null";
            return;
          }
          char buf[32];
          // Without a precision, to_chars writes the shortest text that reads back as the same
          // double, at most 24 characters, so the buffer is large enough. 3.0 gives "3" and needs
          // the suffix below; 1e20 gives "1e+20" and does not.
          auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x);
          std::string_view text(buf, static_cast<std::size_t>(end - buf));
          out += text;
          // Stays a non-integer when read back.
          if (text.find_first_of(".eE") == std::string_view::npos) out += ".0";
        } else if constexpr (std::is_same_v<T, std::string>) {
          text::appendJsonQuoted(out, x);
        } else if constexpr (std::is_same_v<T, Array>) {
          // One array or object among the elements is enough to put each element on a line of its
          // own.
          bool flat = true;
          for (const auto& e : x) flat = flat && isScalar(e);
          if (x.empty() || flat) {
            out += '[';
            for (std::size_t i = 0; i < x.size(); ++i) {
              if (i) out += ", ";
              writeValue(out, x[i], depth + 1);
            }
            out += ']';
            return;
          }
          out += "[\n";
          for (std::size_t i = 0; i < x.size(); ++i) {
            out += pad;
            writeValue(out, x[i], depth + 1);
            out += i + 1 < x.size() ? ",\n" : "\n";
          }
          out += closePad + "]";
        } else {
          if (x.empty()) {
            out += "{}";
            return;
          }
          out += "{\n";
          for (std::size_t i = 0; i < x.size(); ++i) {
            out += pad;
            text::appendJsonQuoted(out, x[i].first);
            out += ": ";
            writeValue(out, x[i].second, depth + 1);
            out += i + 1 < x.size() ? ",\n" : "\n";
          }
          out += closePad + "}";
        }
      },
      value.v);
}

class Parser {
 public:
  explicit Parser(std::string_view t) : t_(t), lex_(t) {}

  Result<Value> all() {
    Value v;
    if (!value(v, 0)) return fail();
    if (lex_.peek() >= 0) {
      err("text after the value", lex_.offset());
      return fail();
    }
    return v;
  }

 private:
  static constexpr int maxDepth = 64;

  Failure fail() const {
    return Failure::wrong("summary JSON: " + why_ + " at byte " + std::to_string(at_));
  }
  bool err(const char* why, std::size_t at) {
    why_ = why;
    at_ = at;
    return false;
  }

  bool value(Value& out, int depth) {
    if (depth > maxDepth) return err("nested too deep", lex_.offset());
    switch (lex_.next()) {
      case Token::beginObject:
        return object(out, depth);
      case Token::beginArray:
        return array(out, depth);
      case Token::string: {
        std::string s;
        lex_.decodeInto(s);
        out = Value(std::move(s));
        return true;
      }
      case Token::trueWord:
        out = true;
        return true;
      case Token::falseWord:
        out = false;
        return true;
      case Token::nullWord:
        out = nullptr;
        return true;
      case Token::end:
        return err("value missing", lex_.begin());
      case Token::fault:
        if (lex_.fault().place != Place::start && lex_.fault().place != Place::number)
          return lexFault();
        return number(out);
      default:  // a number, or punctuation where a value belongs
        return number(out);
    }
  }

  // The lexer's finding inside a string or a word, in this reader's words.
  bool lexFault() {
    const text::json::Fault& f = lex_.fault();
    if (f.place == Place::literal) return err("unknown word", lex_.begin());
    if (f.place == Place::hex) return err("bad escape", f.at);
    if (f.eof) return err("string not closed", f.at);
    return err(f.place == Place::string ? "control character in a string" : "bad escape", f.at + 1);
  }

  // Numbers as this file has always taken them: from where the token starts, a minus sign and
  // a run of digits, points, signs and exponent marks that from_chars must read whole.
  bool number(Value& out) {
    const std::size_t from = lex_.begin();
    std::size_t at = from;
    if (at < t_.size() && t_[at] == '-') ++at;
    bool integral = true;
    while (at < t_.size()) {
      const char c = t_[at];
      if (!text::isDigit(c)) {
        if (c != '.' && c != 'e' && c != 'E' && c != '+' && c != '-') break;
        integral = false;
      }
      ++at;
    }
    lex_.seek(at);
    const std::string_view text = t_.substr(from, at - from);
    if (text.empty() || text == "-") return err("not a value", at);
    const char* b = text.data();
    const char* e = b + text.size();
    if (integral) {
      std::int64_t i = 0;
      auto [p, ec] = std::from_chars(b, e, i);
      if (ec == std::errc() && p == e) {
        out = i;
        return true;
      }
    }
    double d = 0;
    auto [p, ec] = std::from_chars(b, e, d);
    if (ec != std::errc() || p != e) return err("bad number", at);
    out = d;
    return true;
  }

  bool array(Value& out, int depth) {
    Array a;
    if (lex_.peek() == ']') {
      lex_.next();
      out = std::move(a);
      return true;
    }
    for (;;) {
      Value v;
      if (!value(v, depth + 1)) return false;
      a.push_back(std::move(v));
      const Token t = lex_.next();
      if (t == Token::comma) continue;
      if (t == Token::endArray) {
        out = std::move(a);
        return true;
      }
      return err("expected , or ]", lex_.begin());
    }
  }

  bool object(Value& out, int depth) {
    Object o;
    if (lex_.peek() == '}') {
      lex_.next();
      out = std::move(o);
      return true;
    }
    for (;;) {
      if (lex_.peek() != '"') return err("expected a key", lex_.offset());
      if (lex_.next() == Token::fault) return lexFault();
      std::string key;
      lex_.decodeInto(key);
      if (lex_.peek() != ':') return err("expected :", lex_.offset());
      lex_.next();
      Value v;
      if (!value(v, depth + 1)) return false;
      o.emplace_back(std::move(key), std::move(v));
      const Token t = lex_.next();
      if (t == Token::comma) continue;
      if (t == Token::endObject) {
        out = std::move(o);
        return true;
      }
      return err("expected , or }", lex_.begin());
    }
  }

  std::string_view t_;
  text::json::Lexer lex_;
  std::size_t at_ = 0;
  std::string why_;
};

}  // namespace

std::string write(const Value& value) {
  std::string out;
  writeValue(out, value, 0);
  out += '\n';
  return out;
}

Result<Value> parse(std::string_view text) {
  return Parser(text).all();
}

}  // namespace kestrun::results::json
