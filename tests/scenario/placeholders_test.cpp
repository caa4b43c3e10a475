// Expansion of @name placeholders in request bodies.
#include <gtest/gtest.h>

#include <map>

#include "scenario/scenario.h"

namespace kestrun::scenario {
namespace {

// Checks ParseForDict, which replaces @name in a body with a value drawn from the dictionary of
// that name in the EX. Dictionaries of one value make the result of a draw certain, so the table
// can compare exact text; the last test uses three values and counts how often each comes up.
EX oneValueDicts() {
  EX ex;
  ex.Dicts["towns"].Values = {"Paris"};
  ex.Dicts["seats"].Values = {"3"};
  ex.Dicts["none"];  // exists, holds nothing
  return ex;
}

TEST(ParseForDict, Expansions) {
  const EX ex = oneValueDicts();
  // The character after a name matters: in "city=@towns&seat=@seats" the first is expanded and the
  // second, at the end of the text, stays. A name without a dictionary loses its @, and an empty
  // dictionary gives empty text.
  struct Case {
    const char* body;
    const char* expanded;
  } cases[] = {
      {R"({"town":"@towns","seat":"@seats"})", R"({"town":"Paris","seat":"3"})"},
      {"city=@towns&seat=@seats", "city=Paris&seat=@seats"},
      {"from=@towns|to=@towns|", "from=Paris|to=Paris|"},
      {"q= @seats ,", "q= 3 ,"},
      {"a=@colour&b=1", "a=colour&b=1"},
      {"x=@towns;@seats;", "x=Paris;@seats;"},
      {"x=@towns; @seats;", "x=Paris; 3;"},
      {R"(["@towns","@seats"])", R"(["Paris","3"])"},
      {"n=@towns-2&", "n=@towns-2&"},
      {"a=@@towns&", "a=@@towns&"},
      {"@seats", "3"},
      {"@towns&k=@seats&", "towns&k=3&"},
      {"a=@Towns&", "a=Towns&"},
      {"a=@towns/ b=@towns? c=@towns)", "a=@towns/ b=@towns? c=@towns)"},
      {"no placeholder here", "no placeholder here"},
      {"mail=a@b.c&x='@towns'", "mail=a@b.c&x='Paris'"},
      {"a=@none&", "a=&"},
      {"\t@towns\n:@seats}\\@towns.", "\tParis\n:3}\\Paris."},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseForDict(c.body, ex), c.expanded) << c.body;
}

TEST(ParseForDict, DrawsEachValueEvenly) {
  EX ex;
  ex.Dicts["towns"].Values = {"Denver", "Paris", "London"};
  std::map<std::string, int> seen;
  const int draws = 30000;
  for (int i = 0; i < draws; ++i) ++seen[ParseForDict("t=@towns&", ex)];
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& [body, n] : seen) {
    // 10000 expected, give or take 1000. The standard deviation is about 82, so an even draw
    // practically never fails here.
    EXPECT_NEAR(n, draws / 3, draws / 30) << body;
  }
  EXPECT_EQ(seen.count("t=Denver&"), 1u);
}

}  // namespace
}  // namespace kestrun::scenario
