#include "session/correlate.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "scenario/scenario.h"
#include "session/session.h"
#include "support/temp_dir.h"
#include "xpath/xpath.h"

namespace kestrun::session {
namespace {

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, not an error.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A gtest ASSERT cannot be used in a function that returns a value, so a decoding error is
// recorded with EXPECT and the caller goes on with whatever was decoded.
scenario::HARex decoded(std::string_view text) {
  scenario::HARex har;
  auto decoded = scenario::decode(text, har);
  EXPECT_TRUE(decoded) << (decoded ? "" : decoded.error().text);
  return har;
}

TEST(Correlate, SignInRecordingYieldsTheTokenAndTheSessionOnly) {
  const std::string text = slurp(std::string(KESTRUN_SOURCE_DIR) + "/examples/signin.har");
  const scenario::HARex har = decoded(text);
  // The later indexes reach up to entry 3, so a wrong count has to stop the test here.
  ASSERT_EQ(har.Log.Entries.size(), 4u);  // form, style sheet, POST, account
  const Proposal p = discover(har);
  EXPECT_TRUE(p.sessionCookies);
  ASSERT_EQ(p.values.size(), 3u);
  // The session id of the form page, then the token, then the renewed session id.
  EXPECT_EQ(p.values[0].cookie, "sid");
  EXPECT_TRUE(p.values[0].rule.Name.empty());
  // The first session id is sent back by requests 1 and 2. The cookie jar carries it, so it has
  // uses in the jar but no rule name.
  EXPECT_EQ(p.values[0].jarUses, (std::vector<std::size_t>{1, 2}));
  const Carried& csrf = p.values[1];
  EXPECT_EQ(csrf.from, 0u);
  EXPECT_EQ(csrf.rule.Name, "csrf_token");
  EXPECT_EQ(csrf.rule.Xpath, "//input[@name='csrf_token']/@value");
  ASSERT_EQ(csrf.uses.size(), 1u);
  EXPECT_EQ(csrf.uses[0].entry, 2u);
  EXPECT_EQ(csrf.uses[0].field, Field::body);
  // The POST response, entry 2, renews the session id, and only the account request after it sends
  // the new one.
  EXPECT_EQ(p.values[2].from, 2u);
  EXPECT_EQ(p.values[2].jarUses, (std::vector<std::size_t>{3}));
  for (const Carried& c : p.values) EXPECT_NE(c.from, 1u) << c.value;  // the static entry

  const std::string table = formatProposal(p, har, "signin.har");
  // Three values minus the two session ids leaves the token as the one that needs a rule.
  EXPECT_NE(table.find("Carried values in signin.har: 3 (2 carried by the cookie jar alone)"),
            std::string::npos)
      << table;
  // The table counts entries from 1, so the token's source, index 0, is shown as 1.
  EXPECT_NE(table.find("csrf_token  1 GET /signin"), std::string::npos) << table;

  auto written = writeProposal(text, p, har);
  ASSERT_TRUE(written) << written.error().text;
  const scenario::HARex after = decoded(*written);
  EXPECT_EQ(after.Ex.Cookies, "session");
  EXPECT_EQ(after.Ex.Title, "Demo shop sign-in");
  ASSERT_EQ(after.Log.Entries[0].Extract.size(), 1u);
  EXPECT_EQ(after.Log.Entries[0].Extract[0].Xpath, csrf.rule.Xpath);
  const std::string& body = after.Log.Entries[2].Request.PostData.Text;
  EXPECT_EQ(body, "csrf_token={{csrf_token}}&user=alice&pass=secret");
  // The recording holds the form twice, as text and as separate parameters, and both have to get
  // the placeholder.
  EXPECT_EQ(after.Log.Entries[2].Request.PostData.Params[0].Value, "{{csrf_token}}");
  // The rules compile, and the jar fills the Cookie lines: the recorded ones stay as they were.
  EXPECT_TRUE(makeSessionPlan(after));
  const auto& recorded = har.Log.Entries[3].Request.Headers;
  const auto& now = after.Log.Entries[3].Request.Headers;
  ASSERT_EQ(now.size(), recorded.size());
  for (std::size_t k = 0; k < now.size(); ++k) EXPECT_EQ(now[k].Value, recorded[k].Value);
  // Written again, nothing changes.
  auto again = writeProposal(*written, discover(after), after);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *written);
}

// Builds a GET exchange with status 200. Callers add request headers or a body afterwards where a
// test needs them.
scenario::Entry exchange(std::string url, std::string responseBody, std::string mime = "text/html",
                         std::vector<scenario::NVP> responseHeaders = {}) {
  scenario::Entry e;
  e.Request.Method = "GET";
  e.Request.Url = std::move(url);
  e.Response.Status = 200;
  e.Response.Content.Text = std::move(responseBody);
  e.Response.Content.MimeType = std::move(mime);
  e.Response.Headers = std::move(responseHeaders);
  return e;
}

TEST(Correlate, RulesFollowWhereTheValueCameFrom) {
  scenario::HARex har;
  auto& es = har.Log.Entries;
  es.push_back(exchange("http://h/api/new", R"({"order":{"id":"ord-88213","tag":"release1x"}})",
                        "application/json", {{"Location", "/orders/5550123999?x=1", ""}}));
  es.push_back(
      exchange("http://h/page", "<script>var nonce = 'n7Fq2Lx9'; var build='release1x';</script>"));
  // Sent back: in a URL, a header and a body; the word, the short number and the constant
  // build tag that every response carries are not carried values.
  auto use = exchange("http://h/orders/ord-88213/pay?ref=5550123999", "release1x done");
  use.Request.Headers = {{"X-Nonce", "n7Fq2Lx9", ""}, {"X-Word", "release", ""}};
  use.Request.PostData.Text = "tag=release1x&n=12345";
  es.push_back(use);
  const Proposal p = discover(har);
  // Values come in the order of their source: the Location header of entry 0 before its body, then
  // entry 1.
  ASSERT_EQ(p.values.size(), 3u);
  EXPECT_FALSE(p.sessionCookies);
  const auto& location = p.values[0];
  EXPECT_EQ(location.value, "5550123999");
  EXPECT_EQ(location.rule.From, "header:Location");
  // The rule is built from the text in front of the value, with punctuation escaped. The group
  // takes letters, digits, "_" and "-", so in "/orders/5550123999?x=1" it stops at the question
  // mark.
  EXPECT_EQ(location.rule.Regex, "\\/orders\\/([A-Za-z0-9_-]+)");
  const auto& order = p.values[1];
  EXPECT_EQ(order.rule.Json, "/order/id");
  // The variable takes the last key of the pointer /order/id as its name.
  EXPECT_EQ(order.rule.Name, "id");
  EXPECT_EQ(order.uses[0].field, Field::url);
  const auto& nonce = p.values[2];
  EXPECT_EQ(nonce.rule.Regex, "nonce\\ \\=\\ \\'([A-Za-z0-9_-]+)");
  EXPECT_EQ(nonce.rule.Name, "value");
  EXPECT_EQ(nonce.uses[0].field, Field::header);
  // Each regex finds its value in the recorded response.
  for (const Carried& c : p.values) {
    // Each rule goes alone into a recording with one entry, so its compiled form is at rules[0][0]
    // whatever entry it came from.
    scenario::HARex one;
    one.Log.Entries.resize(1);
    one.Log.Entries[0].Extract = {c.rule};
    auto plan = makeSessionPlan(one);
    ASSERT_TRUE(plan) << plan.error().text;
    const auto& r = es[c.from].Response;
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& h : r.Headers) headers.emplace_back(h.Name, h.Value);
    // The URL is left empty because these three rules read a header or the body.
    EXPECT_EQ(extractValue(plan->rules[0][0], {"", headers, r.Content.Text}), c.value);
  }
}

// A value after a percent escape is replaced too; a second write finds its rule in place.
TEST(Correlate, WritingTwiceChangesNothing) {
  // The value follows "%03" directly. The escape has to be read as a unit, or its digits would
  // join the value into the longer run "03ab12cd34ef" and the match would be lost.
  const std::string text = R"({"log": {"entries": [
    {"request": {"method": "GET", "url": "http://h/a"},
     "response": {"status": 200, "headers": [{"name": "X-Token", "value": "id=ab12cd34ef"}]}},
    {"request": {"method": "GET", "url": "http://h/b?t=%03ab12cd34ef"}, "response": {"status": 200}}
  ]}})";
  const scenario::HARex har = decoded(text);
  auto once = writeProposal(text, discover(har), har);
  ASSERT_TRUE(once) << once.error().text;
  const scenario::HARex after = decoded(*once);
  EXPECT_EQ(after.Ex.Title, "My scenario title");  // a plain HAR gets the template first
  // The escape stays in place before the placeholder, and the variable's name is the header's name
  // in lower case.
  EXPECT_EQ(after.Log.Entries[1].Request.Url, "http://h/b?t=%03{{x-token}}");
  ASSERT_EQ(after.Log.Entries[0].Extract.size(), 1u);
  EXPECT_EQ(after.Log.Entries[0].Extract[0].From, "header:X-Token");
  auto twice = writeProposal(*once, discover(after), after);
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice, *once);
}

// The backup is made as every rewrite is: never through a link planted in its place, and an
// earlier backup stays whole until the new one is.
TEST(Correlate, WriteBacksUpWithoutLinksAndKeepsTheEarlierBackupUntilWhole) {
  namespace fs = std::filesystem;
  testkit::TempDir dir;
  const std::string text = R"({"log": {"comment": ")" + std::string(64 << 10, 'x') +
                           R"(", "entries": [
    {"request": {"method": "GET", "url": "http://h/a"},
     "response": {"status": 200, "headers": [{"name": "X-Token", "value": "id=ab12cd34ef"}]}},
    {"request": {"method": "GET", "url": "http://h/b?t=ab12cd34ef"}, "response": {"status": 200}}
  ]}})";
  const std::string sc = dir.file("s.har"), bak = sc + ".bak", outside = dir.file("outside");
  std::FILE* out = std::fopen("/dev/null", "w");
  ASSERT_NE(out, nullptr);

  testkit::writeAll(sc, text);
  testkit::writeAll(outside, "not to be touched");
  fs::create_symlink(outside, bak);
  auto linked = correlateFile(sc, true, out);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text, bak + ": a symbolic link; left alone, nothing written");
  EXPECT_TRUE(fs::is_symlink(bak));
  EXPECT_EQ(testkit::readAll(outside), "not to be touched");
  EXPECT_EQ(testkit::readAll(sc), text);
  fs::remove(bak);

  // A full disk, as the file-size limit shows it: the write fails with the system's reason.
  testkit::writeAll(bak, "the earlier backup");
  rlimit was{};
  getrlimit(RLIMIT_FSIZE, &was);
  auto* oldHandler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = was;
  small.rlim_cur = 16 << 10;
  setrlimit(RLIMIT_FSIZE, &small);
  auto full = correlateFile(sc, true, out);
  setrlimit(RLIMIT_FSIZE, &was);
  signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text, bak + ": File too large");
  EXPECT_EQ(testkit::readAll(bak), "the earlier backup");
  EXPECT_EQ(testkit::readAll(sc), text);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 3);  // no temporary left

  auto written = correlateFile(sc, true, out);
  std::fclose(out);
  ASSERT_TRUE(written) << written.error().text;
  EXPECT_EQ(testkit::readAll(bak), text);
  EXPECT_NE(testkit::readAll(sc).find("t={{"), std::string::npos);
}

// The second request sends the value again, which alone would look like a carried value. What
// rules it out is that the first request sent it before any response contained it.
TEST(Correlate, ValuesSentBeforeTheyCameBackAreNotCarried) {
  scenario::HARex har;
  // The request already sent the value: the response only echoes it.
  har.Log.Entries.push_back(exchange("http://h/search?q=abc12345", "results for abc12345"));
  har.Log.Entries.push_back(exchange("http://h/more?q=abc12345", "more"));
  EXPECT_TRUE(discover(har).values.empty());
}

// The text with every value in it changed, as a new session would send it: each run of token
// characters that holds a value gets other characters of its kind, the same length, so
// that a rule anchored on a value's recorded text no longer finds its value.
std::string freshen(std::string s) {
  auto token = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  };
  for (std::size_t i = 0; i < s.size();) {
    if (!token(s[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < s.size() && token(s[end])) ++end;
    const std::string_view run(s.data() + i, end - i);
    const auto digits =
        std::count_if(run.begin(), run.end(), [](char c) { return std::isdigit(c); });
    if (tokenLike(run) || digits >= 3)
      for (std::size_t k = i; k < end; ++k) {
        char& c = s[k];
        if (c >= '0' && c <= '9')
          c = static_cast<char>('0' + (c - '0' + 3) % 10);
        else if (c >= 'a' && c <= 'z')
          c = static_cast<char>('a' + (c - 'a' + 7) % 26);
        else if (c >= 'A' && c <= 'Z')
          c = static_cast<char>('A' + (c - 'A' + 7) % 26);
      }
    i = end;
  }
  return s;
}

// Each proposed rule, run on its response with every value changed, finds the new value.
void expectRulesSurviveNewValues(const scenario::HARex& har, const Proposal& p) {
  for (const Carried& c : p.values) {
    if (c.rule.Name.empty() || !c.anchored) continue;
    scenario::HARex one;
    one.Log.Entries.resize(1);
    one.Log.Entries[0].Extract = {c.rule};
    auto plan = makeSessionPlan(one);
    ASSERT_TRUE(plan) << plan.error().text;
    const auto& r = har.Log.Entries[c.from].Response;
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& h : r.Headers) headers.emplace_back(h.Name, freshen(h.Value));
    const std::string body = freshen(r.Content.Text);
    const Rule& rule = plan->rules[0][0];
    std::optional<std::string> got;
    if (rule.xpath) {
      const xpath::CheckResult check = xpath::GetByXpath(body, c.rule.Xpath);
      if (!check.error) got = refine(rule, check.value);
    } else {
      got = extractValue(rule, {"", headers, body});
    }
    EXPECT_EQ(got, freshen(c.value)) << c.rule.Name << " " << c.rule.From << " " << c.rule.Regex;
  }
}

// Values side by side: each rule is anchored on its own field's name, never on the recorded
// tail of the value before it; a value with nothing stable before it gets no rule.
TEST(Correlate, RulesAreAnchoredOnNamesNotOnOtherValues) {
  scenario::HARex har;
  auto& es = har.Log.Entries;
  es.push_back(exchange("http://h/start",
                        "<a href=\"/next?a=8811223344&b=9922334455&c=7733445566\">next</a>\n"
                        "<span class=\"ref\">RF42aa9911</span><span class=\"ref\">RF42bb9922</span>"
                        "\n5566778899",
                        "text/html", {{"Location", "/go?x=1&sid=Ab12Cd34Ef&z=2", ""}}));
  auto use = exchange("http://h/next?a=8811223344&b=9922334455&c=7733445566&s=Ab12Cd34Ef", "ok");
  use.Request.PostData.Text = "r1=RF42aa9911&r2=RF42bb9922&n=5566778899";
  es.push_back(use);
  const Proposal p = discover(har);
  std::map<std::string, const Carried*> by;
  for (const Carried& c : p.values) by[c.value] = &c;
  ASSERT_EQ(by.size(), 7u);
  EXPECT_EQ(by["8811223344"]->rule.Regex, "[?&;]a=([A-Za-z0-9_-]+)");
  EXPECT_EQ(by["9922334455"]->rule.Regex, "[?&;]b=([A-Za-z0-9_-]+)");
  EXPECT_EQ(by["7733445566"]->rule.Regex, "[?&;]c=([A-Za-z0-9_-]+)");
  EXPECT_EQ(by["Ab12Cd34Ef"]->rule.From, "header:Location");
  EXPECT_EQ(by["Ab12Cd34Ef"]->rule.Regex, "[?&;]sid=([A-Za-z0-9_-]+)");
  // The last line is a bare value: nothing names it.
  EXPECT_FALSE(by["5566778899"]->anchored);
  EXPECT_TRUE(by["RF42bb9922"]->anchored);
  expectRulesSurviveNewValues(har, p);

  const std::string table = formatProposal(p, har, "q.har");
  EXPECT_NE(table.find("Carried values in q.har: 7 (1 without a stable anchor)"), std::string::npos)
      << table;
  EXPECT_NE(table.find("  -  "), std::string::npos) << table;
  EXPECT_NE(table.find("none: no stable anchor"), std::string::npos) << table;
  // Written: the bare value stays as recorded in the request.
  std::string har2 =
      R"({"log": {"entries": [{"request": {"method": "GET", "url": "http://h/start"}, "response": {"status": 200, "content": {"mimeType": "text/html", "text": "x\n5566778899"}}}, {"request": {"method": "POST", "url": "http://h/next", "postData": {"text": "n=5566778899"}}, "response": {"status": 200}}]}})";
  const scenario::HARex bare = decoded(har2);
  const Proposal none = discover(bare);
  ASSERT_EQ(none.values.size(), 1u);
  EXPECT_FALSE(none.values[0].anchored);
  auto written = writeProposal(har2, none, bare);
  ASSERT_TRUE(written);
  EXPECT_EQ(decoded(*written).Log.Entries[1].Request.PostData.Text, "n=5566778899");
  EXPECT_TRUE(decoded(*written).Log.Entries[0].Extract.empty());
}

// A bearer token from a JSON login answer: one value, however many dots it holds, taken by
// its member's pointer; a base64 blob in a header likewise.
TEST(Correlate, TokensAreTakenWhole) {
  const std::string jwt =
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1c2VyNDIiLCJpYXQiOjE3MDAwMDB9."
      "Xk3pQ9vL2mN8rT5wY1zA7bC4dE6fG0hJ";
  const std::string blob = "Qm9iIHNlc3Npb24gMTIz+a/Zk9xLw==";
  scenario::HARex har;
  auto& es = har.Log.Entries;
  auto login =
      exchange("http://h/api/login",
               R"({"access_token":")" + jwt + R"(","token_type":"Bearer","expires_in":3600})",
               "application/json", {{"X-Blob", "v=" + blob + "; p=1", ""}});
  login.Request.Method = "POST";
  es.push_back(login);
  for (const char* path : {"http://h/api/me", "http://h/api/orders"}) {
    auto call = exchange(path, R"({"ok":true})", "application/json");
    call.Request.Headers = {{"Authorization", "Bearer " + jwt, ""}, {"X-Blob", blob, ""}};
    es.push_back(call);
  }
  const Proposal p = discover(har);
  ASSERT_EQ(p.values.size(), 2u);
  const Carried& token = p.values[1].value == jwt ? p.values[1] : p.values[0];
  const Carried& b64 = p.values[1].value == jwt ? p.values[0] : p.values[1];
  EXPECT_EQ(token.value, jwt);
  EXPECT_EQ(token.rule.Json, "/access_token");
  EXPECT_EQ(token.rule.Name, "access_token");
  ASSERT_EQ(token.uses.size(), 2u);
  EXPECT_EQ(token.uses[0].field, Field::header);
  EXPECT_EQ(b64.value, blob);
  EXPECT_EQ(b64.rule.Regex, "(?:^|[?&;])v=([A-Za-z0-9+/=_-]+)");
  expectRulesSurviveNewValues(har, p);
}

// Values sent whose origin the recording lacks are named, with a hint at where they come
// from; words, short numbers and values delivered earlier are not.
TEST(Correlate, ValuesFromNowhereAreNamed) {
  scenario::HARex har;
  auto& es = har.Log.Entries;
  es.push_back(exchange("http://h/cart", "<p>cart</p>"));
  auto order = exchange("http://h/api/order", "");
  order.Response.Content.Size = 120;  // the recorder dropped the body
  es.push_back(order);
  auto pay = exchange("http://h/orders/ORD7f3Kq92LmX4/pay?lang=en-gb2&n=12345", "ok");
  pay.Request.Headers = {{"Cookie", "visitor=Vz81kQ2mPx7Lw3; theme=dark", ""}};
  es.push_back(pay);
  const Proposal p = discover(har);
  EXPECT_TRUE(p.values.empty());
  EXPECT_FALSE(p.noBodies);
  ASSERT_EQ(p.unfound.size(), 2u);
  EXPECT_EQ(p.unfound[0].value, "ORD7f3Kq92LmX4");
  EXPECT_EQ(p.unfound[0].hint, "the body of entry 2, left out of the recording");
  EXPECT_EQ(p.unfound[1].value, "Vz81kQ2mPx7Lw3");
  EXPECT_EQ(p.unfound[1].hint, "a cookie from before the recording or a script: an intro script");
  const std::string table = formatProposal(p, har, "r.har");
  EXPECT_NE(
      table.find("Sent but not found in the recording: 2\n  value           sent in entry  hint\n"
                 "  ORD7f3Kq92LmX4  3 url"),
      std::string::npos)
      << table;

  // Without any body: said first, and the hint asks for one.
  for (auto& e : es) {
    e.Response.Content.Text.clear();
    e.Response.Content.Size = 11;
  }
  const Proposal bare = discover(har);
  EXPECT_TRUE(bare.noBodies);
  EXPECT_EQ(bare.unfound[0].hint, "a recording with bodies");
  EXPECT_EQ(formatProposal(bare, har, "r.har").rfind("No response bodies in r.har: ", 0), 0u);
}

// The public recordings (KESTRUN_HAR_CORPUS): discovery runs through each, every rule it
// proposes still finds its value once every value in the response has changed, and the
// recording saved without bodies says so.
TEST(Correlate, RealRecordingsGetOnlyRulesThatSurviveNewValues) {
  const char* folder = std::getenv("KESTRUN_HAR_CORPUS");
  if (!folder || !*folder) GTEST_SKIP() << "KESTRUN_HAR_CORPUS is not set";
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".har") continue;
    SCOPED_TRACE(entry.path().filename().string());
    std::string text = slurp(entry.path().string());
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    const scenario::HARex har = decoded(text);
    const Proposal p = discover(har);
    expectRulesSurviveNewValues(har, p);
    EXPECT_FALSE(formatProposal(p, har, "r.har").empty());
    EXPECT_TRUE(writeProposal(text, p, har));
    const bool bodies = std::any_of(har.Log.Entries.begin(), har.Log.Entries.end(),
                                    [](const auto& e) { return !e.Response.Content.Text.empty(); });
    if (!bodies && entry.path().filename().string().find("yahoo") != std::string::npos) {
      EXPECT_TRUE(p.noBodies);
    }
    ++files;
  }
  EXPECT_GT(files, 0u);
}

// A value the recording delivers under text the live page no longer has, and one it never
// delivers: the replay's page gives both rules, by the names the request sends them under.
TEST(Correlate, AReplayFindsValuesByTheNamesTheyAreSentUnder) {
  const std::string text = R"({"log": {"entries": [
    {"request": {"method": "GET", "url": "http://h/page"},
     "response": {"status": 200, "content": {"mimeType": "text/html", "text": "<b>Token: Tk82hf7Qa9</b>"}}},
    {"request": {"method": "POST", "url": "http://h/save",
                 "postData": {"text": "t=Tk82hf7Qa9&order=OR77xk2mQp9zL3&n=123456789&k=55555555"}},
     "response": {"status": 200}}]}})";
  const scenario::HARex har = decoded(text);
  Proposal p = discover(har);
  ASSERT_EQ(p.values.size(), 1u);
  ASSERT_EQ(p.unfound.size(), 1u);
  const std::vector<std::pair<std::string, std::string>> headers;
  const std::vector<Replayed> replay = {
      {true, true, &headers,
       "<form><input name=\"t\" value=\"Zz11yy22xx\"></form>"
       "<script>var s = {\"order\": \"OR11aa22bb33cc\", \"n\": \"987654321\"};</script>"
       "<a href=\"/x?k=55555555\">x</a>"},
      {true, true, &headers, "ok"}};
  EXPECT_TRUE(ruleFinds(p.values[0].rule, {true, true, &headers, "<b>Token: Aa11bb22cc</b>"}));
  EXPECT_FALSE(ruleFinds(p.values[0].rule, replay[0]));
  p.values[0].anchored = false;

  Proposal found;
  found.values = findInReplay(har, p, replay);
  // The number that changed is carried; the one the page still gives as recorded is not.
  ASSERT_EQ(found.values.size(), 3u);
  EXPECT_EQ(found.values[0].value, "OR77xk2mQp9zL3");
  EXPECT_EQ(found.values[0].rule.Regex, "\"order\"\\s*:\\s*\"([A-Za-z0-9_-]+)");
  EXPECT_EQ(found.values[1].value, "123456789");
  EXPECT_EQ(found.values[1].rule.Name, "n");
  EXPECT_EQ(found.values[2].value, "Tk82hf7Qa9");
  EXPECT_EQ(found.values[2].rule.Xpath, "//input[@name='t']/@value");
  for (const Carried& c : found.values) {
    EXPECT_EQ(c.from, 0u);
    EXPECT_TRUE(ruleFinds(c.rule, replay[0])) << c.rule.Name;
  }
  auto written = writeProposal(text, found, har);
  ASSERT_TRUE(written);
  EXPECT_EQ(decoded(*written).Log.Entries[1].Request.PostData.Text,
            "t={{t}}&order={{order}}&n={{n}}&k=55555555");
}

// The pairs mark the limits. Letters mixed with digits pass at six characters ("abc123") but not
// at five. Digits alone pass at eight, not at seven. Letters alone pass in mixed case at sixteen,
// while twenty in lower case do not. A date is refused despite its eight digits.
TEST(Correlate, TokenLike) {
  for (const char* yes : {"abc123", "550e8400-e29b-41d4", "12345678", "AbCdEfGhIjKlMnOp"})
    EXPECT_TRUE(tokenLike(yes)) << yes;
  for (const char* no : {"a1b2c", "session", "1234567", "abcdefghijklmnopqrst", "2023-11-14"})
    EXPECT_FALSE(tokenLike(no)) << no;
}

}  // namespace
}  // namespace kestrun::session
