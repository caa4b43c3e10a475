/*
 * Does the cursor work of Reader for strings, numbers, dates and skipped values, and words its
 * wrong-kind messages. The methods share the cursor p_, and each reading method leaves it just
 * past what it took. They rely on checkValid having accepted the text: a closing quote or bracket
 * is searched for without a case for its absence.
 */
#include "scenario/json_reader.h"

#include <cctype>
#include <cstring>

#include "text/json_string.h"

namespace kestrun::scenario::json {

const char* Reader::kindOf(char c) {
  switch (c) {
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    case '{':
      return "object";
    case '[':
      return "array";
    default:
      return "number";
  }
}

std::string Reader::kindMessage(std::string_view kind, const Field& f, const std::string& type) {
  // A string where an int64 belongs at the top level gives "json: cannot unmarshal string into
  // value of type int64".
  std::string msg = "json: cannot unmarshal ";
  msg += kind;
  if (f.record.empty()) {
    msg += " into value";
  } else {
    msg += " into field ";
    msg += f.record;
    msg += '.';
    msg += f.name;
  }
  msg += " of type ";
  msg += type;
  return msg;
}

// The literal's body between its quotes; the cursor moves past the closing quote.
std::string_view Reader::stringBody() {
  const char* start = ++p_;
  for (;;) {
    const char* q = static_cast<const char*>(std::memchr(p_, '"', end_ - p_));
    // A quote ends the literal unless an odd run of backslashes precedes it.
    const char* b = q;
    while (b > start && b[-1] == '\\') --b;
    p_ = q + 1;
    if ((q - b) % 2 == 0) return {start, static_cast<std::size_t>(q - start)};
  }
}

void Reader::readString(std::string& out) {
  std::string_view body = stringBody();
  if (isPlain(body)) {
    out.assign(body);
  } else {
    text::unquoteJson(body, out);
  }
}

std::string_view Reader::readKey() {
  std::string_view body = stringBody();
  if (isPlain(body)) return body;
  // The returned view lasts only until the next key decoded into keyBuffer_; readRecord turns it
  // into a field index before reading on.
  text::unquoteJson(body, keyBuffer_);
  return keyBuffer_;
}

void Reader::skipString() {
  stringBody();
}

std::string_view Reader::numberLiteral() {
  const char* start = p_;
  while (p_ != end_ && ((*p_ >= '0' && *p_ <= '9') || *p_ == '-' || *p_ == '+' || *p_ == '.' ||
                        *p_ == 'e' || *p_ == 'E'))
    ++p_;
  return {start, static_cast<std::size_t>(p_ - start)};
}

// Iterative, so that deep nesting in a skipped value costs no stack.
void Reader::skipValue() {
  skipSpace();
  char c = *p_;
  if (c == '"') return skipString();
  if (c != '{' && c != '[') {
    // true, false, null or a number
    while (p_ != end_ && (std::isalnum(static_cast<unsigned char>(*p_)) || *p_ == '-' ||
                          *p_ == '+' || *p_ == '.'))
      ++p_;
    return;
  }
  std::size_t depth = 0;
  do {
    c = *p_;
    if (c == '"') {
      skipString();
      // This goes to the depth test, which holds here because the first byte opened a container.
      // Brackets inside strings are never counted.
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    }
    ++p_;
  } while (depth > 0);
}

bool Reader::readTime(TimePoint& v) {
  const char* start = p_;
  if (*p_ == '"') {
    std::string text;
    readString(text);
    if (auto t = parseDateTime(text)) {
      v = *t;
      return true;
    }
  } else {
    skipValue();
  }
  // The cursor is past the value in both branches, so start to p_ is the literal as written, with
  // any quotes. Returning false ends the whole reading.
  fatal_ = "cannot parse time ";
  fatal_.append(start, p_);
  fatal_ +=
      ": expected an RFC 3339 date-time as YYYY-MM-DDThh:mm:ss[.fraction] followed by Z or "
      "an offset +hh:mm / -hh:mm";
  return false;
}

}  // namespace kestrun::scenario::json
