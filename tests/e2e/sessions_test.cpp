// The demo shop's sign-in as recorded, then with what -correlate write found: every user in a
// session of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>

#include "e2e/demo_shop.h"
#include "e2e/run_binary.h"

namespace {
using kestrun::e2e::DemoShop;
using kestrun::e2e::directToShop;
using kestrun::e2e::Outcome;
using kestrun::e2e::Scratch;
using kestrun::e2e::slurp;
using ::testing::HasSubstr;

// The report's count on the line that starts with `label`.
long countOf(const std::string& report, const std::string& label) {
  std::smatch m;
  if (!std::regex_search(report, m, std::regex(label + R"(:\s+(\d+))"))) return -1;
  return std::stol(m[1]);
}

// The shop, and its sign-in recording pointed at it in a scratch folder.
struct SignIn {
  SignIn() : har(shop.recording("signin.har")), sc(dir.write("signin.har", har).string()) {
    directToShop();
  }
  DemoShop shop;
  Scratch dir;
  std::string har;
  std::string sc;
};

TEST(Sessions, SignInPassesForEveryUserOnceCorrelated) {
  SignIn signIn;
  ASSERT_FALSE(signIn.shop.port().empty());
  const DemoShop& shop = signIn.shop;
  const Scratch& dir = signIn.dir;
  const std::string &har = signIn.har, &sc = signIn.sc;

  // As recorded: the form's token and session are stale, so the POST gets 403 and the account
  // page 401; the form and the style sheet pass.
  Outcome recorded = dir.run({"-sc", sc, "-vu", "20"});
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  EXPECT_EQ(countOf(recorded.out, "Step failed"), 40) << recorded.out;
  EXPECT_EQ(countOf(recorded.out, "Step ok"), 40);
  EXPECT_EQ(shop.get("/signin/stats"), R"({"signIns":0,"accountSessions":0})");

  Outcome shown = dir.run({"-sc", sc, "-correlate", "show"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_THAT(shown.out,
              HasSubstr("Carried values in " + sc + ": 3 (2 carried by the cookie jar alone)"));
  EXPECT_THAT(shown.out, HasSubstr("csrf_token  1 GET /signin       "));
  EXPECT_EQ(slurp(sc), har);  // show writes nothing

  Outcome written = dir.run({"-sc", sc, "--correlate=write"});
  ASSERT_EQ(written.status, 0) << written.err;
  EXPECT_EQ(slurp(sc + ".bak"), har);
  EXPECT_THAT(slurp(sc), HasSubstr(R"("cookies": "session")"));

  Outcome session = dir.run({"-sc", sc, "-vu", "20"});
  ASSERT_EQ(session.status, 0) << session.err;
  EXPECT_EQ(countOf(session.out, "Step failed"), 0) << session.out;
  EXPECT_EQ(countOf(session.out, "Step ok"), 80);
  // Twenty sign-ins, each with a session of its own that then opened the account page.
  EXPECT_EQ(shop.get("/signin/stats"), R"({"signIns":20,"accountSessions":20})");
}

// A rule that finds nothing: the detail table and the summary name the rule and the reason
// beside the steps that went unsent.
TEST(Sessions, AnUnsetVariableNamesItsRuleInTheReports) {
  SignIn signIn;
  ASSERT_FALSE(signIn.shop.port().empty());
  const Scratch& dir = signIn.dir;
  const std::string& sc = signIn.sc;
  ASSERT_EQ(dir.run({"-sc", sc, "-correlate", "write"}).status, 0);
  std::string written = slurp(sc);
  written = std::regex_replace(written, std::regex("@name='csrf_token'"), "@name='nope'");
  dir.write("signin.har", written);
  const std::string json = dir.path("out.json").string();
  Outcome o = dir.run({"-sc", sc, "-vu", "2", "-detail", "-json", json});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string rule =
      "csrf_token: entry 1 extract rule 1 (body xpath //input[@name='nope']/@value)";
  EXPECT_THAT(o.out, HasSubstr("variable not set: no match"));
  EXPECT_THAT(o.out, HasSubstr("set by " + rule));
  const std::string summary = slurp(json);
  EXPECT_NE(summary.find("\"variable not set: no match\": 2"), std::string::npos);
  EXPECT_NE(summary.find("\"unset_rules\": [\"" + rule + "\"]"), std::string::npos);
  Outcome dbg = dir.run({"-sc", sc, "-dbg"});
  EXPECT_THAT(dbg.out,
              HasSubstr("variable csrf_token not set (" + rule + ": no match) ,step BAD !"));
}

// The proposed data file holds recorded credentials: a link planted where it goes is left
// alone, the file it points at is not written and the recording is not rewritten.
TEST(Sessions, ALinkWhereTheDataFileGoesIsLeftAlone) {
  Scratch dir, elsewhere;
  const std::string har = slurp(std::string(KESTRUN_SOURCE_DIR) + "/examples/signin.har");
  const std::string sc = dir.write("signin.har", har).string();
  const auto victim = elsewhere.write("victim.txt", "mine\n");
  std::filesystem::create_symlink(victim, dir.path("signin-accounts.csv"));
  Outcome o = dir.run({"-sc", sc, "-correlate", "write"});
  EXPECT_NE(o.status, 0) << o.out;
  EXPECT_THAT(o.err, HasSubstr("signin-accounts.csv"));
  EXPECT_EQ(slurp(victim), "mine\n");
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path("signin-accounts.csv")));
  EXPECT_EQ(slurp(sc), har);
}

// A signal at any moment of the write leaves the recording whole (as it was or as rewritten)
// and either no backup or a whole one: never a partial file.
TEST(Sessions, SignalDuringCorrelateWriteLeavesNoPartialFile) {
  namespace fs = std::filesystem;
  const std::string har = R"({"log": {"comment": ")" + std::string(40 << 20, 'x') +
                          R"(", "entries": [
    {"request": {"method": "GET", "url": "http://h/a"},
     "response": {"status": 200, "headers": [{"name": "X-Token", "value": "id=ab12cd34ef"}]}},
    {"request": {"method": "GET", "url": "http://h/b?t=ab12cd34ef"}, "response": {"status": 200}}
  ]}})";
  // Signals spread over the time an uninterrupted write takes on this machine.
  Scratch whole;
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(whole.run({"-sc", whole.write("s.har", har).string(), "-correlate", "write"}).status,
            0);
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  for (int k = 1; k <= 9; ++k) {
    const auto ms = took * k / 10 + std::chrono::milliseconds(1);
    Scratch dir;
    const fs::path sc = dir.write("s.har", har);
    dir.run({"-sc", sc.string(), "-correlate", "write"}, ms, {}, SIGTERM);
    for (const auto& f : fs::directory_iterator(sc.parent_path())) {
      const std::string name = f.path().filename().string();
      if (name == "out" || name == "err") continue;
      if (name == "s.har.bak")
        EXPECT_EQ(slurp(f.path()), har) << ms.count() << " ms";
      else if (name == "s.har")
        EXPECT_TRUE(slurp(f.path()) == har || slurp(f.path()).find("t={{t}}") != std::string::npos)
            << ms.count() << " ms";
      else
        ADD_FAILURE() << name << " left after a signal at " << ms.count() << " ms";
    }
  }
}

TEST(Sessions, BadRulesAndModesEndTheStartUp) {
  Scratch dir;
  struct Case {
    std::string ex, extract, message;
  } cases[] = {
      {R"("cookies": "jar")", "", "cookies \"jar\" is neither recorded nor session"},
      {"", R"([{"name": "t", "from": "body", "regex": "("}])",
       "entry 1: extract rule 1: regex: missing ): ("},
      {"", R"([{"name": "t", "from": "nowhere"}])",
       "entry 1: extract rule 1: from \"nowhere\" is none of body, url, header:NAME, cookie:NAME"},
  };
  for (const Case& c : cases) {
    std::string text =
        R"({"ex": {"title": "t")" + (c.ex.empty() ? "" : ", " + c.ex) +
        R"(}, "log": {"entries": [{"request": {"method": "GET", "url": "http://127.0.0.1:9/"}, "response": {"status": 200})" +
        (c.extract.empty() ? "" : R"(, "extract": )" + c.extract) + "}]}}";
    Outcome o = dir.run({"-sc", dir.write("bad.har", text).string()});
    EXPECT_EQ(o.status, 2) << c.message;
    EXPECT_THAT(o.err, HasSubstr(c.message));
    EXPECT_EQ(o.out, "");
  }
  Outcome o = dir.run(
      {"-sc", dir.write("x.har", "{\"log\": {\"entries\": []}}").string(), "-correlate", "fix"});
  EXPECT_EQ(o.status, 2);
  EXPECT_THAT(o.err, HasSubstr("invalid value \"fix\" for flag -correlate"));
}

}  // namespace
