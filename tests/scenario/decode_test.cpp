// The JSON reader: well-formedness, key matching, kinds, null and duplicate rules.
#include <gtest/gtest.h>

#include "scenario/json_reader.h"
#include "scenario/scenario.h"

namespace kestrun::scenario {
namespace {

// Returns an empty string when the text is accepted, so tests can compare it with "" to expect
// success. Each call reads into a fresh target, and nothing carries over between cases.
std::string errorOf(std::string_view text) {
  HARex out;
  auto decoded = decode(text, out);
  return decoded ? "" : decoded.error().text;
}

TEST(Decode, SyntaxErrors) {
  // The text is a std::string so that the case starting with a NUL byte keeps its length of 3.
  // Some messages follow from where a token ends: in "01" the number is complete after the 0, so
  // the 1 is reported as coming after the top-level value.
  struct Case {
    std::string text, message;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {" \t\r\n", "unexpected end of JSON input"},
      {"{\"log\": {}", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"{}}", "invalid character '}' after top-level value"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"// c\n{}", "invalid character '/' looking for beginning of value"},
      {std::string("\0{}", 3), "invalid character '\\x00' looking for beginning of value"},
      {"\x80", "invalid character '\\u0080' looking for beginning of value"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12G4\"", "invalid character 'G' in \\u hexadecimal character escape"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.e5", "invalid character 'e' in numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"01", "invalid character '1' after top-level value"},
      {"tru", "unexpected end of JSON input"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"fals3", "invalid character '3' in literal false (expecting 'e')"},
      {"nill", "invalid character 'i' in literal null (expecting 'u')"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.text), c.message) << c.text;
}

// A number that does not fit a numeric field is quoted in the message, while one meeting a text
// field is not. A bad list element is reported under the field holding the list, with the
// element's type: true inside entries gives HAR.Entries of type Entry. 9223372036854775808 is one
// more than an int64 can hold.
TEST(Decode, WrongKinds) {
  struct Case {
    std::string text, message;
  } cases[] = {
      {R"({"log":{"entries":[{"sleep":2.5}]}})",
       "json: cannot unmarshal number 2.5 into field Entry.Sleep of type int64"},
      {R"({"log":{"entries":[{"sleep":9223372036854775808}]}})",
       "json: cannot unmarshal number 9223372036854775808 into field Entry.Sleep of type int64"},
      {R"({"log":{"entries":[{"time":3.5e38}]}})",
       "json: cannot unmarshal number 3.5e38 into field Entry.Time of type decimal32"},
      {R"({"ex":{"breakonerror":"true"}})",
       "json: cannot unmarshal string into field EX.Breakonerror of type boolean"},
      {R"({"ex":{"intro":{"functions":{"f":{"args":[1,2]}}}}})",
       "json: cannot unmarshal number into field FuncData.Args of type text"},
      {R"({"ex":{"intro":{"functions":{"f":{"result":200}}}}})",
       "json: cannot unmarshal number into field FuncData.Result of type text"},
      {R"({"ex":{"dicts":[]}})",
       "json: cannot unmarshal array into field EX.Dicts of type table of Dict"},
      {R"({"log":{"entries":{}}})",
       "json: cannot unmarshal object into field HAR.Entries of type list of Entry"},
      {R"({"log":{"entries":[true]}})",
       "json: cannot unmarshal bool into field HAR.Entries of type Entry"},
      {R"({"log":{"pages":[{"pageTiming":{"onLoad":"1"}}]}})",
       "json: cannot unmarshal string into field PageTiming.OnLoad of type int64"},
      {R"([])", "json: cannot unmarshal array into value of type HARex"},
      {R"(5)", "json: cannot unmarshal number into value of type HARex"},
      // The first remembered error is reported once the whole text has been read...
      {R"({"ex":{"title":true,"author":[]}})",
       "json: cannot unmarshal bool into field EX.Title of type text"},
      // ... unless a number meets a field that is no number: that stops reading at once.
      {R"({"ex":{"title":true,"author":7}})",
       "json: cannot unmarshal number into field EX.Author of type text"},
      {R"({"ex":{"title":true},"log":{"entries":[{"sleep":1.5}]},"ex":{"run":3}})",
       "json: cannot unmarshal bool into field EX.Title of type text"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.text), c.message) << c.text;
}

TEST(Decode, NumbersThatFit) {
  HARex har;
  ASSERT_TRUE(decode(R"({"log":{"entries":[{"sleep":-9223372036854775808,"time":1e-50},
      {"sleep":-0,"time":3.4028234e38},{"time":-2.5E+3}]}})",
                     har));
  // The lowest int64 is accepted, although its digits without the sign would not fit.
  EXPECT_EQ(har.Log.Entries[0].Sleep, INT64_MIN);
  // 1e-50 is too small for a float and becomes zero instead of an error.
  EXPECT_EQ(har.Log.Entries[0].Time, 0.0f);
  EXPECT_EQ(har.Log.Entries[1].Time, 3.4028234e38f);
  EXPECT_EQ(har.Log.Entries[2].Time, -2500.0f);
  // An integer field takes no fraction or exponent, even where the value is whole: 1e3 is refused,
  // not read as 1000.
  for (const char* n : {"1e3", "2.0", "1e999999", "-1e400"})
    EXPECT_NE(errorOf(std::string(R"({"log":{"entries":[{"sleep":)") + n + "}]}}"), "") << n;
  // 1e39 is above the largest float, about 3.4e38; unlike the tiny value above, it is refused.
  EXPECT_NE(errorOf(R"({"log":{"entries":[{"time":1e39}]}})"), "");
  // Just below the point where the largest float rounds up to infinity (a double would
  // round this literal up to that point), and that point itself.
  ASSERT_TRUE(
      decode(R"({"log":{"entries":[{"time":340282356779733661637539395458142568447}]}})", har));
  // The literal ending in 447 rounds down to the largest float; the one ending in 448 is refused.
  EXPECT_EQ(har.Log.Entries[0].Time, 3.4028234663852886e38f);
  EXPECT_NE(errorOf(R"({"log":{"entries":[{"time":340282356779733661637539395458142568448}]}})"),
            "");
}

TEST(Decode, KeysMatchWithoutCaseAndIgnoreUnknown) {
  HARex har;
  ASSERT_TRUE(decode(R"({"LOG":{"Entries":[{"REQUEST":{"URL":"http://a/","_x":{"y":[1]}},
      "\u0073leep":3,"xpath":"//p"}]},"EX":{"Breakonerror":true,
      "ti\u212Ale":"k","\u017Fessions":1,"u\u017Feragent":"s","_note":null}})",
                     har));
  ASSERT_EQ(har.Log.Entries.size(), 1u);
  // The unknown _x beside the URL holds a nested object and list, which are skipped whole.
  EXPECT_EQ(har.Log.Entries[0].Request.Url, "http://a/");
  // The key was written with an escape for its first letter, so keys are decoded before they are
  // matched.
  EXPECT_EQ(har.Log.Entries[0].Sleep, 3);
  EXPECT_EQ(har.Log.Entries[0].Xpath, "//p");
  EXPECT_TRUE(har.Ex.Breakonerror);
  EXPECT_EQ(har.Ex.Title, "");  // U+212A only stands for k, not for t
  // U+017F, the long s, stands for s when case is ignored, so this key reached the field.
  EXPECT_EQ(har.Ex.Useragent, "s");
}

// Exact spelling wins over a case-insensitive match; otherwise the first field in order.
struct Twin {
  // Two names that differ only in case show which field a key picks.
  std::string Name;
  std::string NAME;
  // Starts with k so that a key spelled with U+212A, the Kelvin sign, can be tried against it.
  std::string Kind;
};
// The order listed here matters: a key matching both names only without case goes to the first,
// Name.
BOOST_DESCRIBE_STRUCT(Twin, (), (Name, NAME, Kind))

TEST(Decode, ExactKeyBeforeFoldedKey) {
  auto read = [](std::string_view text) {
    Twin t;
    // A false result means the text was read without error. The three fields are joined with bars,
    // so one comparison also shows that the other fields stayed empty.
    EXPECT_FALSE(json::Reader(text).run(t));
    return t.Name + "|" + t.NAME + "|" + t.Kind;
  };
  EXPECT_EQ(read(R"({"NAME":"a"})"), "|a|");
  EXPECT_EQ(read(R"({"name":"a"})"), "a||");
  // nAME is the exact spelling of neither field, so it falls to Name.
  EXPECT_EQ(read(R"({"nAME":"a","\u212Aind":"k"})"), "a||k");
}

// Unlike the names of fields, the keys of a table are data: towns and Towns stay two entries.
TEST(Decode, TablesAreKeyedExactly) {
  HARex har;
  ASSERT_TRUE(
      decode(R"({"ex":{"dicts":{"towns":{"values":["a"]},"Towns":{"values":["b"]}}}})", har));
  // Checked before the lookups below, since the index operator would add a missing key.
  ASSERT_EQ(har.Ex.Dicts.size(), 2u);
  EXPECT_EQ(har.Ex.Dicts["towns"].Values, std::vector<std::string>{"a"});
  EXPECT_EQ(har.Ex.Dicts["Towns"].Values, std::vector<std::string>{"b"});
}

TEST(Decode, NullRules) {
  HARex har;
  // The target is filled beforehand, so that a member null leaves alone can be told from one it
  // clears. Text, booleans and the start time keep their values; tables and lists become empty.
  har.Ex.Title = "kept";
  har.Ex.Breakonerror = true;
  har.Ex.Dicts["d"].Values = {"x"};
  har.Log.Entries.resize(2);
  har.Ex.StartTime.set = true;
  ASSERT_TRUE(decode(
      R"({"ex":{"title":null,"breakonerror":null,"dicts":null,"intro":null,"starttime":null},
          "log":{"entries":null}})",
      har));
  EXPECT_EQ(har.Ex.Title, "kept");
  EXPECT_TRUE(har.Ex.Breakonerror);
  EXPECT_TRUE(har.Ex.Dicts.empty());
  EXPECT_TRUE(har.Log.Entries.empty());
  EXPECT_TRUE(har.Ex.StartTime.set);

  // A bare null is accepted as the whole document and leaves the target as it was constructed.
  HARex empty;
  ASSERT_TRUE(decode("null", empty));
  EXPECT_TRUE(empty.Log.Entries.empty());
  EXPECT_FALSE(empty.Ex.Intro.Run);
}

TEST(Decode, DuplicateKeysReadOverEarlierValues) {
  HARex har;
  ASSERT_TRUE(decode(R"({"ex":{"title":"a","author":"me","title":"b",
      "dicts":{"x":{"values":["1"]},"y":{"values":["2"]}},"dicts":{"y":{"values":["3"]}}},
      "log":{"entries":[{"sleep":1,"marker":"m"},{"sleep":2}]},
      "log":{"entries":[{"sleep":5}]}})",
                     har));
  EXPECT_EQ(har.Ex.Title, "b");
  EXPECT_EQ(har.Ex.Author, "me");
  // The second dicts object is merged into the first: x appears only in the first and stays, while
  // y takes the later values.
  EXPECT_EQ(har.Ex.Dicts.at("x").Values, std::vector<std::string>{"1"});
  EXPECT_EQ(har.Ex.Dicts.at("y").Values, std::vector<std::string>{"3"});
  // The later list has one element, so the second of the earlier two is dropped.
  ASSERT_EQ(har.Log.Entries.size(), 1u);
  EXPECT_EQ(har.Log.Entries[0].Sleep, 5);
  EXPECT_EQ(har.Log.Entries[0].Marker, "m");  // the element was read over, not replaced
}

TEST(Decode, StringsDecodeEscapesAndReplaceInvalidUtf8) {
  // Half a surrogate pair becomes U+FFFD, and the character after it is kept. Invalid UTF-8 is
  // replaced byte by byte: the cut-off E2 82 gives two replacements and the encoded surrogate ED
  // A0 80 gives three. The expected "A" is a literal of its own because the hex escape before it
  // would otherwise take it as another digit.
  struct Case {
    std::string literal, text;
  } cases[] = {
      {R"("a\"b\\c\/d\n\t\u00e9")", "a\"b\\c/d\n\t\xC3\xA9"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud83dx")", "\xEF\xBF\xBDx"},
      {R"("\ude00\ud83d\u0041")",
       "\xEF\xBF\xBD\xEF\xBF\xBD"
       "A"},
      {"\"a\xFFz\"", "a\xEF\xBF\xBDz"},
      {"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xF0\x9F\x96\xBC \xE2\x80\x93\"", "\xF0\x9F\x96\xBC \xE2\x80\x93"},
      {R"("\u0000")", std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    HARex har;
    ASSERT_TRUE(decode(R"({"ex":{"title":)" + c.literal + "}}", har)) << c.literal;
    EXPECT_EQ(har.Ex.Title, c.text) << c.literal;
  }
}

TEST(Decode, StartTime) {
  HARex har;
  ASSERT_TRUE(decode(R"({"ex":{"starttime":"2017-06-01T10:00:00.5+02:00"}})", har));
  EXPECT_TRUE(har.Ex.StartTime.set);
  // 10:00:00.5 at +02:00 is 08:00:00.5 UTC. The instant is held in UTC nanoseconds, and the offset
  // of 7200 seconds is kept beside it.
  EXPECT_EQ(har.Ex.StartTime.unixNanos, 1496304000500000000);
  EXPECT_EQ(har.Ex.StartTime.offsetSeconds, 7200);
  // Reads into the same target, so the earlier time must be overwritten.
  ASSERT_TRUE(decode(R"({"ex":{"starttime":"1970-01-01T00:00:01Z"}})", har));
  EXPECT_EQ(har.Ex.StartTime.unixNanos, 1000000000);

  // Besides values that are no string, these are a word, 29 February in a year that is not a leap
  // year, a time without an offset, and a space in place of the T.
  for (const char* bad : {R"("yesterday")", "0", R"("2017-02-29T10:00:00Z")",
                          R"("2017-06-01T10:00:00")", R"("2017-06-01 10:00:00Z")", "{}"}) {
    std::string err = errorOf(std::string(R"({"ex":{"title":true,"starttime":)") + bad + "}}");
    // Stops at once, over the remembered wrong kind, and quotes what it read.
    EXPECT_EQ(err.rfind(std::string("cannot parse time ") + bad + ":", 0), 0u) << err;
  }
}

TEST(Decode, HostileInputs) {
  // A reader that used a stack frame for each level could run out of stack at this depth.
  const std::size_t depth = 100000;
  std::string nested = std::string(depth, '[') + std::string(depth, ']');
  // The brackets balance, so the text is well formed and only the kind is wrong.
  EXPECT_EQ(errorOf(nested), "json: cannot unmarshal array into value of type HARex");
  // Under an unknown key the same nesting is skipped and the document accepted.
  EXPECT_EQ(errorOf(R"({"_deep":)" + nested + "}"), "");
  // With the closing brackets gone the syntax error is reported, not the wrong kind seen at the
  // first bracket.
  EXPECT_EQ(errorOf(std::string(depth, '[')), "unexpected end of JSON input");
  // Fails at the second brace, where a key has to start, so this depth is never entered.
  EXPECT_EQ(errorOf(std::string(depth, '{')),
            "invalid character '{' looking for beginning of object key string");

  std::string huge(100000, '9');
  // The literal is quoted in full, however long it is.
  EXPECT_EQ(errorOf(R"({"log":{"entries":[{"sleep":)" + huge + "}]}}"),
            "json: cannot unmarshal number " + huge + " into field Entry.Sleep of type int64");
  // The first 31 characters reach just past the first digit, which is enough to see that the
  // number was refused.
  EXPECT_EQ(errorOf(R"({"log":{"entries":[{"time":)" + huge + "}]}}").substr(0, 31),
            "json: cannot unmarshal number 9");
  EXPECT_EQ(errorOf(std::string("{\"ex\":{\"title\":\"a\0b\"}}", 22)),
            "invalid character '\\x00' in string literal");
}

}  // namespace
}  // namespace kestrun::scenario
