// The JSON lexer: the tokens of a text with their places, where a malformed token breaks, and
// the string scan's classification of every byte value at every offset of a word.
#include "text/json_lexer.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrun::text::json {
namespace {

// The tokens as "kind:body@begin-end", one blank between them, up to the end or a fault.
std::string tokens(std::string_view text) {
  static const char* const names[] = {"{", "}", "[", "]", ",",   ":",    "s",
                                      "n", "t", "f", "0", "end", "fault"};
  Lexer lex(text);
  std::string out;
  for (;;) {
    const Token t = lex.next();
    if (!out.empty()) out += ' ';
    out += names[static_cast<int>(t)];
    if (t == Token::end || t == Token::fault) return out;
    if (!lex.body().empty()) out += ":" + std::string(lex.body());
    out += "@" + std::to_string(lex.begin()) + "-" + std::to_string(lex.end());
  }
}

TEST(JsonLexer, TokensAndTheirPlaces) {
  const struct {
    std::string_view text, tokens;
  } cases[] = {
      {"", "end"},
      {" \t\r\n", "end"},
      {R"({"a": [1, -0.5e+3]})",
       "{@0-1 s:a@1-4 :@4-5 [@6-7 n:1@7-8 ,@8-9 n:-0.5e+3@10-17 ]@17-18 }@18-19 end"},
      {"true false null", "t:true@0-4 f:false@5-10 0:null@11-15 end"},
      {R"("" "\"\\")", "s@0-2 s:\\\"\\\\@3-9 end"},
      // A number ends where its grammar does; what follows is the next token's business.
      {"01", "n:0@0-1 n:1@1-2 end"},
      {"1.5.2", "n:1.5@0-3 fault"},
      {"-12E-7x", "n:-12E-7@0-6 fault"},
      {"truex", "t:true@0-4 fault"},
  };
  for (const auto& c : cases) EXPECT_EQ(tokens(c.text), c.tokens) << c.text;
}

TEST(JsonLexer, FaultsSayWhereAndWhy) {
  const struct {
    std::string_view text;
    Place place;
    bool eof;
    std::size_t at;
  } cases[] = {
      {"  x", Place::start, false, 2},        {"\"ab", Place::string, true, 3},
      {"\"a\x01\"", Place::string, false, 2}, {"\"a\\", Place::escape, true, 3},
      {"\"a\\x\"", Place::escape, false, 3},  {"\"\\u12", Place::hex, true, 5},
      {"\"\\u12g4\"", Place::hex, false, 5},  {"nul", Place::literal, true, 3},
      {"-", Place::number, true, 1},          {"-a", Place::number, false, 1},
      {"1.", Place::number, true, 2},         {"1.e5", Place::number, false, 2},
      {"1e+", Place::number, true, 3},        {"2E-x", Place::number, false, 3},
  };
  for (const auto& c : cases) {
    Lexer lex(c.text);
    ASSERT_EQ(lex.next(), Token::fault) << c.text;
    EXPECT_EQ(lex.fault().place, c.place) << c.text;
    EXPECT_EQ(lex.fault().eof, c.eof) << c.text;
    EXPECT_EQ(lex.fault().at, c.at) << c.text;
  }
  Lexer lex("fasle");
  ASSERT_EQ(lex.next(), Token::fault);
  EXPECT_EQ(lex.fault().word, "false");
  EXPECT_EQ(lex.fault().expected, 'l');
  EXPECT_EQ(lex.fault().at, 2u);
}

// Every byte value at every offset of a body of one to three eight-byte words and a short tail;
// with blanks after the string, its end falls inside a word too.
TEST(JsonLexer, EveryByteAtEveryOffsetOfAString) {
  for (std::string_view after : {"", "        "})
    for (std::size_t length : {20u, 11u, 5u}) {
      for (std::size_t at = 0; at < length; ++at) {
        for (int byte = 0; byte < 256; ++byte) {
          std::string body(length, 'a');
          body[at] = static_cast<char>(byte);
          const std::string text = "\"" + body + "\"" + std::string(after);
          Lexer lex(text);
          const Token t = lex.next();
          const auto where = "byte " + std::to_string(byte) + " at " + std::to_string(at) + " of " +
                             std::to_string(length) + " + " + std::to_string(after.size());
          if (byte == '"') {
            ASSERT_EQ(t, Token::string) << where;
            EXPECT_EQ(lex.body().size(), at) << where;
            EXPECT_TRUE(lex.plain()) << where;
          } else if (byte == '\\') {
            // "\a" is no escape; the last one escapes the closing quote.
            const bool last = at + 1 == length;
            ASSERT_EQ(t, Token::fault) << where;
            EXPECT_EQ(lex.fault().place, last ? Place::string : Place::escape) << where;
            EXPECT_EQ(lex.fault().at, last ? text.size() : at + 2) << where;
            EXPECT_EQ(lex.fault().eof, last) << where;
          } else if (byte < 0x20) {
            ASSERT_EQ(t, Token::fault) << where;
            EXPECT_EQ(lex.fault().place, Place::string) << where;
            EXPECT_EQ(lex.fault().at, at + 1) << where;
          } else {
            ASSERT_EQ(t, Token::string) << where;
            EXPECT_EQ(lex.body(), body) << where;
            // A lone byte above 0x7f is invalid UTF-8: the value must not be the body.
            EXPECT_EQ(lex.plain(), byte < 0x80) << where;
            std::string buffer;
            const std::string expected =
                byte < 0x80 ? body : body.substr(0, at) + "\xEF\xBF\xBD" + body.substr(at + 1);
            EXPECT_EQ(lex.decoded(buffer), expected) << where;
          }
        }
      }
    }
}

TEST(JsonLexer, DecodedValues) {
  const struct {
    std::string_view text, value;
    bool plain;
  } cases[] = {
      {R"("caf)"
       "\xC3\xA9"
       R"(")",
       "caf\xC3\xA9", true},
      {R"("a\nb\u00e9\ud83d\ude00")", "a\nb\xC3\xA9\xF0\x9F\x98\x80", false},
      {R"("\ud800x")", "\xEF\xBF\xBDx", false},
  };
  for (const auto& c : cases) {
    Lexer lex(c.text);
    ASSERT_EQ(lex.next(), Token::string) << c.text;
    EXPECT_EQ(lex.plain(), c.plain) << c.text;
    std::string buffer, copy = "stale";
    EXPECT_EQ(lex.decoded(buffer), c.value) << c.text;
    lex.decodeInto(copy);
    EXPECT_EQ(copy, c.value) << c.text;
  }
}

}  // namespace
}  // namespace kestrun::text::json
