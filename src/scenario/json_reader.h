// One generic JSON reader for every described record of the model.
// Internal to src/scenario: not for use outside it.
// It runs over the tokens of a text that checkValid accepted, once, straight into the target: no
// tree, strings assigned in place.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <boost/mp11.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "scenario/json_text.h"
#include "scenario/model.h"
#include "text/json_lexer.h"

namespace kestrun::scenario::json {

template <class T>
struct IsList : std::false_type {};
template <class E>
struct IsList<std::vector<E>> : std::true_type {};

template <class T>
struct IsTable : std::false_type {};
template <class E>
struct IsTable<std::map<std::string, E>> : std::true_type {};

template <class T>
concept Record = boost::describe::has_describe_members<T>::value;

template <class T>
concept Number = std::is_same_v<T, std::int64_t> || std::is_same_v<T, float>;

// The unqualified name of a type, from the compiler's own function signature.
template <class T>
std::string_view typeName() {
  std::string_view sig = __PRETTY_FUNCTION__;
  auto from = sig.find("T = ");
  if (from == std::string_view::npos) return "record";
  sig.remove_prefix(from + 4);
  sig = sig.substr(0, sig.find_first_of(";]"));
  auto colon = sig.rfind("::");
  return colon == std::string_view::npos ? sig : sig.substr(colon + 2);
}

// Type words of wrong-kind messages.
template <class T>
std::string typeWords() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "text";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "boolean";
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return "int64";
  } else if constexpr (std::is_same_v<T, float>) {
    return "decimal32";
  } else if constexpr (std::is_same_v<T, TimePoint>) {
    return "point in time";
  } else if constexpr (IsList<T>::value) {
    return "list of " + typeWords<typename T::value_type>();
  } else if constexpr (IsTable<T>::value) {
    return "table of " + typeWords<typename T::mapped_type>();
  } else {
    return std::string(typeName<T>());
  }
}

class Reader {
 public:
  explicit Reader(std::string_view text) : lex_(text) {}

  // Fills out; returns the error to report, if any.
  template <class T>
  std::optional<std::string> run(T& out) {
    if (!read(out, Field{})) return std::move(fatal_);
    return std::move(saved_);
  }

 private:
  // The record and field being filled, for messages; empty at the top level.
  struct Field {
    std::string_view record;
    std::string_view name;
  };

  template <class T>
  bool read(T& v, const Field& f) {
    const char c = static_cast<char>(lex_.peek());
    if (c == 'n') {  // null: lists and tables become empty, the rest stays as it is
      lex_.next();
      if constexpr (IsList<T>::value || IsTable<T>::value) v.clear();
      return true;
    }
    if constexpr (std::is_same_v<T, TimePoint>) {
      return readTime(v);
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (c == '"') {
        readString(v);
        return true;
      }
    } else if constexpr (std::is_same_v<T, bool>) {
      if (c == 't' || c == 'f') {
        v = lex_.next() == text::json::Token::trueWord;
        return true;
      }
    } else if constexpr (Number<T>) {
      if (isNumberStart(c)) {
        readNumber(v, f);
        return true;
      }
    } else if constexpr (IsList<T>::value) {
      if (c == '[') return readList(v, f);
    } else if constexpr (IsTable<T>::value) {
      if (c == '{') return readTable(v, f);
    } else {
      static_assert(Record<T>, "no JSON form for this type");
      if (c == '{') return readRecord(v);
    }
    return wrongKind<T>(c, f);
  }

  // A number where no number belongs stops reading; any other wrong kind is remembered
  // (the first one only) and skipped.
  template <class T>
  bool wrongKind(char c, const Field& f) {
    if (isNumberStart(c) && !Number<T>) {
      fatal_ = kindMessage("number", f, typeWords<T>());
      return false;
    }
    if (!saved_) saved_ = kindMessage(kindOf(c), f, typeWords<T>());
    skipValue();
    return true;
  }

  template <class T>
  void readNumber(T& v, const Field& f) {
    lex_.next();
    std::string_view literal = lex_.body();
    std::optional<T> n;
    if constexpr (std::is_same_v<T, float>) {
      n = parseDecimal32(literal);
    } else {
      n = parseInt64(literal);
    }
    if (n) {
      v = *n;
    } else if (!saved_) {
      saved_ = kindMessage("number " + std::string(literal), f, typeWords<T>());
    }
  }

  template <class E>
  bool readList(std::vector<E>& v, const Field& f) {
    lex_.next();  // [
    std::size_t count = 0;
    if (lex_.peek() == ']') {
      lex_.next();
    } else {
      do {
        // Elements already there (a key given twice) are read over, not replaced.
        if (count == v.size()) v.emplace_back();
        if (!read(v[count], f)) return false;
        ++count;
      } while (lex_.next() == text::json::Token::comma);  // else the ]
    }
    v.resize(count);
    return true;
  }

  template <class E>
  bool readTable(std::map<std::string, E>& v, const Field& f) {
    lex_.next();  // {
    if (lex_.peek() == '}') {
      lex_.next();
      return true;
    }
    do {
      std::string key;
      readString(key);
      lex_.next();  // :
      E value{};    // a key given again replaces its whole value
      if (!read(value, f)) return false;
      v.insert_or_assign(std::move(key), std::move(value));
    } while (lex_.next() == text::json::Token::comma);  // else the }
    return true;
  }

  template <Record T>
  bool readRecord(T& v) {
    using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
    lex_.next();  // {
    if (lex_.peek() == '}') {
      lex_.next();
      return true;
    }
    do {
      std::size_t index = fieldIndex<T>(readKey());
      lex_.next();  // :
      if (index == noField) {
        skipValue();
      } else {
        bool ok =
            boost::mp11::mp_with_index<boost::mp11::mp_size<Members>::value>(index, [&](auto i) {
              using D = boost::mp11::mp_at_c<Members, decltype(i)::value>;
              return read(v.*D::pointer, Field{typeName<T>(), D::name});
            });
        if (!ok) return false;
      }
    } while (lex_.next() == text::json::Token::comma);  // else the }
    return true;
  }

  static constexpr std::size_t noField = static_cast<std::size_t>(-1);

  // An exact match first, else the first field in order that matches without regard to case.
  template <Record T>
  static std::size_t fieldIndex(std::string_view key) {
    using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
    static const auto names = [] {
      std::array<std::string_view, boost::mp11::mp_size<Members>::value> n{};
      std::size_t i = 0;
      boost::mp11::mp_for_each<Members>([&](auto d) { n[i++] = d.name; });
      return n;
    }();
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == key) return i;
    for (std::size_t i = 0; i < names.size(); ++i)
      if (foldEquals(key, names[i])) return i;
    return noField;
  }

  bool readTime(TimePoint& v);
  void readString(std::string& out) {
    lex_.next();
    lex_.decodeInto(out);
  }
  std::string_view readKey() {
    lex_.next();
    return lex_.decoded(keyBuffer_);
  }
  void skipValue();
  static bool isNumberStart(char c) { return c == '-' || (c >= '0' && c <= '9'); }
  static const char* kindOf(char c);
  static std::string kindMessage(std::string_view kind, const Field& f, const std::string& type);

  text::json::Lexer lex_;
  std::optional<std::string> saved_;  // first remembered wrong kind
  std::string fatal_;                 // the error that stopped reading
  std::string keyBuffer_;             // decoded keys that cannot be used in place
};

}  // namespace kestrun::scenario::json
