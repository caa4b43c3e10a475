// The reader's messages for values of the wrong kind, its skipping of values, its times.
#include "scenario/json_reader.h"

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

// Token by token, so that deep nesting in a skipped value costs no stack.
void Reader::skipValue() {
  using text::json::Token;
  std::size_t depth = 0;
  do {
    switch (lex_.next()) {
      case Token::beginObject:
      case Token::beginArray:
        ++depth;
        break;
      case Token::endObject:
      case Token::endArray:
        --depth;
        break;
      default:
        break;
    }
  } while (depth > 0);
}

bool Reader::readTime(TimePoint& v) {
  const std::size_t start = lex_.offset();
  if (lex_.peek() == '"') {
    std::string text;
    readString(text);
    if (auto t = parseDateTime(text)) {
      v = *t;
      return true;
    }
  } else {
    skipValue();
  }
  fatal_ = "cannot parse time ";
  fatal_ += lex_.since(start);
  fatal_ +=
      ": expected an RFC 3339 date-time as YYYY-MM-DDThh:mm:ss[.fraction] followed by Z or "
      "an offset +hh:mm / -hh:mm";
  return false;
}

}  // namespace kestrun::scenario::json
