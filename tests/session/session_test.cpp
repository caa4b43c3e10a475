/*
 * Checks how extract rules are compiled into a session plan and how the plan is then used.
 * makeSessionPlan refuses bad rules and gives each distinct name an index. The compiled rules are
 * addressed by entry and then by rule, and the values of a Pass line up with the plan's names.
 * extractValue reads a value out of an exchange, and substitute puts values into text. The JSON
 * walker is tested on its own, with pointers, decoded values and byte positions.
 */
#include "session/session.h"

#include <gtest/gtest.h>

#include "session/json_walk.h"

namespace kestrun::session {
namespace {

// The rules go on the second of two entries, so that a mix-up of entries shows. Tests find them at
// rules[1], and messages call the place entry 2.
scenario::HARex withRules(std::vector<scenario::ExtractRule> rules) {
  scenario::HARex h;
  h.Log.Entries.resize(2);
  h.Log.Entries[1].Extract = std::move(rules);
  return h;
}

// The fields of a rule are name, source, regex, xpath and json, in that order. A body rule needs
// exactly one of the last three, while a url rule may not use xpath or json.
TEST(SessionPlan, BadRulesAreRefusedWithTheirPlace) {
  struct Case {
    scenario::ExtractRule rule;
    const char* reason;
  } cases[] = {
      {{"", "body", "x", "", ""}, "name \"\" is not made of"},
      {{"a b", "body", "x", "", ""}, "name \"a b\" is not made of"},
      {{"t", "bodies", "x", "", ""}, "from \"bodies\" is none of"},
      {{"t", "header:", "x", "", ""}, "from \"header:\" is none of"},
      {{"t", "body", "(", "", ""}, "regex: missing ): ("},
      {{"t", "body", "(a)(b)", "", ""}, "regex: at most one capturing group"},
      {{"t", "body", "", "//input[", ""}, "compiling xml path"},
      {{"t", "body", "", "", "order"}, "json: a pointer starts with /"},
      {{"t", "body", "", "", ""}, "a body rule needs"},
      {{"t", "body", "x", "", "/a"}, "one of regex, xpath and json only"},
      {{"t", "url", "", "//a", ""}, "xpath and json read the body only"},
  };
  for (const Case& c : cases) {
    auto plan = makeSessionPlan(withRules({c.rule}));
    ASSERT_FALSE(plan) << c.reason;
    EXPECT_EQ(plan.error().kind, Failure::Kind::fatal);
    // Only the start of the message is compared, so any detail after the reason is free to differ.
    // Places are counted from 1: the rule at index 0 of entry index 1 is "entry 2: extract rule
    // 1".
    EXPECT_TRUE(plan.error().text.starts_with(
        std::string("Wrong scenario  entry 2: extract rule 1: ") + c.reason))
        << plan.error().text;
  }
  // A cookie mode that is not known makes the whole plan fail, even without any rules.
  scenario::HARex mode;
  mode.Ex.Cookies = "jar";
  EXPECT_FALSE(makeSessionPlan(mode));
}

TEST(SessionPlan, NamesAndModes) {
  auto none = makeSessionPlan(scenario::HARex{});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->active());
  scenario::HARex recorded;
  recorded.Ex.Cookies = "recorded";
  EXPECT_FALSE(makeSessionPlan(recorded)->active());
  // The name csrf is used by two rules, which share one variable. So there are two names for three
  // rules, and the third rule points back to variable 0. Reading a cookie in a rule does not
  // switch on the cookie jar.
  auto plan = makeSessionPlan(withRules({{"csrf", "body", "x", "", ""},
                                         {"sid", "cookie:sid", "", "", ""},
                                         {"csrf", "header:X-Csrf", "", "", ""}}));
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->active());
  EXPECT_FALSE(plan->cookies);
  EXPECT_EQ(plan->names, (std::vector<std::string>{"csrf", "sid"}));
  EXPECT_EQ(plan->rules[1][2].variable, 0u);
}

TEST(Session, SubstitutesDefinedVariablesOnly) {
  auto plan = makeSessionPlan(withRules({{"a", "url", "", "", ""}, {"b", "url", "", "", ""}}));
  ASSERT_TRUE(plan);
  Pass pass;
  // One value for each name in the plan's order: a is "1", and b is known but has no value yet.
  pass.values = {std::string("1"), std::nullopt};
  std::string out;
  // The result is empty when nothing was missing. Left as they stand are a name with spaces inside
  // the braces, a name the plan does not know, and braces that are not closed.
  EXPECT_FALSE(substitute("x={{a}}&y={{ a }}&z={{c}}&{{a}}{{", *plan, pass, out));
  EXPECT_EQ(out, "x=1&y={{ a }}&z={{c}}&1{{");
  // A known variable without a value is different from an unknown one: its name is returned, so
  // the caller can tell what is missing.
  EXPECT_EQ(substitute("{{a}}/{{b}}", *plan, pass, out), "b");
  // This asks whether the plan knows the name, not whether it has a value. An unclosed "{{a" does
  // not count.
  EXPECT_TRUE(usesVariables("x{{b}}", *plan));
  EXPECT_FALSE(usesVariables("x{{c}} {{a", *plan));
}

TEST(Session, ExtractsFromEachSource) {
  // Names are in lower case here while the rules say "Location", so matching has to ignore case.
  // The wanted cookie is in the second Set-Cookie line and has spaces around its name and value,
  // which must be trimmed.
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"location", "/order/42?x=1"},
      {"Set-Cookie", "other=1"},
      {"set-cookie", " sid = abc123 ; Path=/"},
  };
  // The body is JSON followed by plain text, so the token is reached by a regex.
  const Exchange x{"http://h/p?session=s-9&q=1", headers,
                   R"({"user":{"id":7,"tags":["a","b/c"],"name":"Zo\u00e9"}} token=T0K)"};
  struct Case {
    scenario::ExtractRule rule;
    std::optional<std::string> value;
  } cases[] = {
      {{"v", "url", "session=([^&]+)", "", ""}, "s-9"},
      {{"v", "url", "", "", ""}, "http://h/p?session=s-9&q=1"},
      {{"v", "header:Location", "/order/(\\d+)", "", ""}, "42"},
      {{"v", "header:Location", "", "", ""}, "/order/42?x=1"},
      {{"v", "header:X-None", "", "", ""}, std::nullopt},
      {{"v", "cookie:sid", "", "", ""}, "abc123"},
      {{"v", "cookie:none", "", "", ""}, std::nullopt},
      {{"v", "body", "token=(\\w+)", "", ""}, "T0K"},
      {{"v", "body", "T\\dK", "", ""}, "T0K"},  // no group: the whole match
      {{"v", "body", "missing=(\\w+)", "", ""}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto plan = makeSessionPlan(withRules({c.rule}));
    ASSERT_TRUE(plan) << plan.error().text;
    EXPECT_EQ(extractValue(plan->rules[1][0], x), c.value) << c.rule.From << " " << c.rule.Regex;
  }
}

TEST(JsonWalk, PointersAndValues) {
  const std::string doc = R"({"User":{"id":7,"tags":["a","b/c"],"n~m":"Zo\u00e9"},"ok":true})";
  std::vector<std::string> seen;
  // With the last argument true, keys come folded to lower case, so "User" is seen as /user. v is
  // the decoded value, while b and e mark its raw text in the document, quotes and escapes
  // included.
  EXPECT_TRUE(walkJson(
      doc,
      [&](JsonItem item, std::string_view p, std::string_view v, std::size_t b, std::size_t e) {
        if (item == JsonItem::arrayEnd) return true;
        if (item == JsonItem::objectEnd)
          seen.push_back(std::string(p) + "}" + std::to_string(b));
        else
          seen.push_back(std::string(p) + "=" + std::string(v) + " " + doc.substr(b, e - b));
        return true;
      },
      true));
  // A "~" in a key is written "~0", as JSON Pointer requires. For an object's end, b is the
  // position of its closing brace: 51 for the user object, 62 for the outer one, whose pointer is
  // empty.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "/user/id=7 7", "/user/tags/0=a \"a\"", "/user/tags/1=b/c \"b/c\"",
                      "/user/n~0m=Zo\xc3\xa9 \"Zo\\u00e9\"", "/user}51", "/ok=true true", "}62"}));
  EXPECT_EQ(jsonAt(doc, "/User/tags/1"), "b/c");
  EXPECT_EQ(jsonAt(doc, "/User/n~0m"), "Zo\xc3\xa9");
  EXPECT_EQ(jsonAt(doc, "/user/tags/1"), std::nullopt);  // keys match exactly
  EXPECT_EQ(jsonAt(doc, "/User"), std::nullopt);         // not a scalar
  EXPECT_EQ(jsonAt("[1,2", "/0"), std::nullopt);         // not well-formed
  // The element at /0 is itself an array, 299 levels deep, so there is no scalar to return.
  EXPECT_EQ(jsonAt(std::string(300, '[') + std::string(300, ']'), "/0"), std::nullopt);
}

}  // namespace
}  // namespace kestrun::session
