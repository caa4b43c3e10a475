/*
 * Takes one recording through the full round of proposing test data: decode it, find the typed
 * values, print them as CSV, put placeholders in their place and decode the result again. One
 * proposal feeds both the CSV and the rewritten text, so column names and placeholders have to
 * agree. Proposing again from the rewritten scenario must give nothing.
 */
#include "session/data_candidates.h"

#include <gtest/gtest.h>

#include "scenario/scenario.h"

namespace kestrun::session {
namespace {

// A sign-in form, a JSON login and a search by user name; the account number is delivered by
// a response, so it is carried, not typed.
constexpr std::string_view recording = R"({"ex": {"title": "t"}, "log": {"entries": [
  {"request": {"method": "POST", "url": "http://h/signin",
     "postData": {"mimeType": "application/x-www-form-urlencoded",
                  "params": [{"name": "email", "value": "jo+x@example.org"}, {"name": "pass", "value": "p,1\""}],
                  "text": "email=jo%2Bx%40example.org&pass=p%2C1%22&lang=en"}},
   "response": {"status": 200, "content": {"text": "account_id=A1b2C3d4e5"}}},
  {"request": {"method": "POST", "url": "http://h/api/login?account=A1b2C3d4e5",
     "postData": {"mimeType": "application/json", "text": "{\"Email\":\"jo+x@example.org\",\"card\":\"4111\",\"n\":\"{{x}}\"}"}},
   "response": {"status": 200}},
  {"request": {"method": "GET", "url": "http://h/find?user=jo&q=tea"}, "response": {"status": 200}}
]}})";

TEST(DataCandidates, TypedValuesBecomeColumnsAndPlaceholders) {
  scenario::HARex har;
  ASSERT_TRUE(scenario::decode(recording, har));
  // With this value in the proposal, `account=A1b2C3d4e5` in the second URL must yield no
  // candidate and stay literal after the rewrite.
  Proposal carried;
  Carried value;
  value.value = "A1b2C3d4e5";
  carried.values.push_back(value);
  const DataProposal p = proposeData(har, carried);
  // `lang`, `q` and the member that already holds `{{x}}` give no column. The loop below indexes
  // five candidates, so a shorter list has to end the test here.
  ASSERT_EQ(p.candidates.size(), 5u);
  // `email` and `Email` hold the same value but remain two columns, since their names differ in
  // case.
  struct Want {
    const char* column;
    const char* value;
    std::size_t entry;
  } want[] = {{"email", "jo+x@example.org", 0},
              {"pass", "p,1\"", 0},
              {"Email", "jo+x@example.org", 1},
              {"card", "4111", 1},
              {"user", "jo", 2}};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(p.candidates[i].column, want[i].column);
    EXPECT_EQ(p.candidates[i].value, want[i].value);
    EXPECT_EQ(p.candidates[i].uses.at(0).entry, want[i].entry);
  }
  // Quotes appear just where a value needs them: `p,1"` holds a comma and a quote, so it is
  // wrapped and its quote doubled.
  EXPECT_EQ(
      candidateCsv(p),
      "email,pass,Email,card,user\r\njo+x@example.org,\"p,1\"\"\",jo+x@example.org,4111,jo\r\n");

  auto written = writeDataProposal(recording, p, har, "s-accounts.csv");
  ASSERT_TRUE(written) << written.error().text;
  scenario::HARex back;
  ASSERT_TRUE(scenario::decode(*written, back));
  EXPECT_EQ(back.Ex.Data.at("accounts").File, "s-accounts.csv");
  EXPECT_EQ(back.Ex.Data.at("accounts").Exhausted, "wrap");
  const auto& e = back.Log.Entries;
  // The percent-encoded spelling in the text, `jo%2Bx%40example.org`, is found and replaced as
  // well.
  EXPECT_EQ(e[0].Request.PostData.Text, "email={{accounts.email}}&pass={{accounts.pass}}&lang=en");
  EXPECT_EQ(e[0].Request.PostData.Params[1].Value, "{{accounts.pass}}");
  EXPECT_EQ(e[1].Request.Url, "http://h/api/login?account=A1b2C3d4e5");
  EXPECT_EQ(e[1].Request.PostData.Text,
            "{\"Email\":\"{{accounts.Email}}\",\"card\":\"{{accounts.card}}\",\"n\":\"{{x}}\"}");
  EXPECT_EQ(e[2].Request.Url, "http://h/find?user={{accounts.user}}&q=tea");
  // Written once, nothing is left to propose.
  EXPECT_TRUE(proposeData(back, carried).candidates.empty());
}

}  // namespace
}  // namespace kestrun::session
