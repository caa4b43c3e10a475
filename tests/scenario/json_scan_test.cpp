// The well-formedness check on its own: any JSON value passes, at any depth, and the first
// fault is the one reported.
#include "scenario/json_scan.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrun::scenario::json {
namespace {

TEST(CheckValid, AnyValueAtAnyDepthIsWellFormed) {
  for (const char* ok : {"0", "-1.5e+3", "\"x\"", "true", "null", " [1,{\"a\":[]}] ", "{}"})
    EXPECT_TRUE(checkValid(ok).ok()) << ok;
  // Nesting costs no stack: a million levels are checked like one.
  const std::size_t depth = 1'000'000;
  EXPECT_TRUE(checkValid(std::string(depth, '[') + std::string(depth, ']')).ok());
  const Result<void> open = checkValid(std::string(depth, '['));
  ASSERT_FALSE(open.ok());
  EXPECT_EQ(open.error(), Failure::wrong("unexpected end of JSON input"));
}

TEST(CheckValid, TheFirstFaultIsReported) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[1 2] x", "invalid character '2' after array element"},
      {"01", "invalid character '1' after top-level value"},
  };
  for (const Case& c : cases) {
    const Result<void> r = checkValid(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text, c.message) << c.text;
  }
}

}  // namespace
}  // namespace kestrun::scenario::json
