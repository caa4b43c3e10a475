/*
 * Turns summary text into a Value tree and back. Parser walks the text once with a single byte
 * position: value() looks at one character and hands over to the method for that kind, and array()
 * and object() call value() again one level deeper. A method that fails stores a reason and
 * returns false, its callers give up at once, and all() turns the reason and the position reached
 * into the Failure. Writing recurses over the variant in a similar way, appending to one string.
 */
#include "results/json.h"

#include <charconv>
#include <cmath>

#include "text/ascii.h"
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
  explicit Parser(std::string_view t) : t_(t) {}

  Result<Value> all() {
    Value v;
    if (!value(v, 0)) return fail();
    blanks();
    // value() stops right behind the value, so only blanks may remain: "1 2" fails at byte 2.
    if (at_ != t_.size()) {
      why_ = "text after the value";
      return fail();
    }
    return v;
  }

 private:
  static constexpr int maxDepth = 64;

  // The position is where scanning stopped, which can be just past the offending character.
  Failure fail() const {
    return Failure::wrong("summary JSON: " + why_ + " at byte " + std::to_string(at_));
  }
  bool err(const char* why) {
    why_ = why;
    return false;
  }
  void blanks() {
    while (at_ < t_.size() && text::isJsonSpace(t_[at_])) ++at_;
  }
  // The end of the word is not checked: "truex" passes here, and the x is refused by whichever
  // method looks at the next character.
  bool literal(std::string_view word) {
    if (t_.substr(at_, word.size()) != word) return err("unknown word");
    at_ += word.size();
    return true;
  }

  // The root has depth 0 and 64 is the last depth allowed, which bounds the recursion and with it
  // the stack. On failure `out` may already have been changed, so callers must not use it.
  bool value(Value& out, int depth) {
    if (depth > maxDepth) return err("nested too deep");
    blanks();
    if (at_ >= t_.size()) return err("value missing");
    switch (t_[at_]) {
      case '{':
        return object(out, depth);
      case '[':
        return array(out, depth);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = Value(std::move(s));
        return true;
      }
      case 't':
        out = true;
        return literal("true");
      case 'f':
        out = false;
        return literal("false");
      case 'n':
        out = nullptr;
        return literal("null");
      default:
        return number(out);
    }
  }

  // Takes the whole run of number characters first and leaves the judging to from_chars, which
  // must use all of it: "1-2" is taken as one piece, parsing stops after the 1, and it fails as a
  // bad number.
  bool number(Value& out) {
    const std::size_t from = at_;
    if (at_ < t_.size() && t_[at_] == '-') ++at_;
    bool integral = true;
    while (at_ < t_.size()) {
      const char c = t_[at_];
      if (c >= '0' && c <= '9') {
        ++at_;
      } else if (c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-') {
        integral = false;
        ++at_;
      } else {
        break;
      }
    }
    const std::string_view text = t_.substr(from, at_ - from);
    if (text.empty() || text == "-") return err("not a value");
    const char* b = text.data();
    const char* e = b + text.size();
    // An integer that does not fit 64 bits falls through to the double below: 9223372036854775807
    // stays exact, 9223372036854775809 becomes the double 9223372036854775808.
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
    // A number too large for a double, such as 1e999, is refused here and does not become
    // infinity.
    if (ec != std::errc() || p != e) return err("bad number");
    out = d;
    return true;
  }

  // Checks the literal up to its closing quote, then decodes it.
  bool string(std::string& out) {
    const std::size_t from = ++at_;  // past the quote
    while (at_ < t_.size()) {
      const char c = t_[at_++];
      if (c == '"') {
        // The slice leaves out both quotes: for "ab" at byte 0, `from` is 1 and `at_` is 4, so its
        // length is 2.
        text::unquoteJson(t_.substr(from, at_ - 1 - from), out);
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return err("control character in a string");
      if (c != '\\') continue;
      if (at_ >= t_.size()) break;
      // The character after the backslash is consumed with it, so an escaped quote does not end
      // the string.
      switch (t_[at_++]) {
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
          for (int i = 0; i < 4; ++i, ++at_)
            if (at_ >= t_.size() || !text::isHex(t_[at_])) return err("bad escape");
          break;
        default:
          return err("bad escape");
      }
    }
    return err("string not closed");
  }

  bool array(Value& out, int depth) {
    ++at_;
    Array a;
    blanks();
    if (at_ < t_.size() && t_[at_] == ']') {
      ++at_;
      out = std::move(a);
      return true;
    }
    for (;;) {
      Value v;
      if (!value(v, depth + 1)) return false;
      a.push_back(std::move(v));
      blanks();
      if (at_ < t_.size() && t_[at_] == ',') {
        // A value must follow the comma: in [1,] value() meets the bracket and fails with "not a
        // value".
        ++at_;
        continue;
      }
      if (at_ < t_.size() && t_[at_] == ']') {
        ++at_;
        out = std::move(a);
        return true;
      }
      return err("expected , or ]");
    }
  }

  bool object(Value& out, int depth) {
    ++at_;
    Object o;
    blanks();
    if (at_ < t_.size() && t_[at_] == '}') {
      ++at_;
      out = std::move(o);
      return true;
    }
    for (;;) {
      blanks();
      // Also reached after a comma, so {"a":1,} fails here.
      if (at_ >= t_.size() || t_[at_] != '"') return err("expected a key");
      std::string key;
      if (!string(key)) return false;
      blanks();
      if (at_ >= t_.size() || t_[at_] != ':') return err("expected :");
      ++at_;
      Value v;
      if (!value(v, depth + 1)) return false;
      o.emplace_back(std::move(key), std::move(v));
      blanks();
      if (at_ < t_.size() && t_[at_] == ',') {
        ++at_;
        continue;
      }
      if (at_ < t_.size() && t_[at_] == '}') {
        ++at_;
        out = std::move(o);
        return true;
      }
      return err("expected , or }");
    }
  }

  // Only a view: the caller's text must outlive the parser.
  std::string_view t_;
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
