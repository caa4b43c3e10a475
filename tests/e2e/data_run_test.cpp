// Data sources as a whole program: rows per pass against a server that logs them, the split
// across shards and its merge, and files that end the start-up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <string>

#include "e2e/demo_shop.h"
#include "e2e/run_binary.h"
#include "support/test_server.h"

namespace {
using kestrun::e2e::DemoShop;
using kestrun::e2e::Outcome;
using kestrun::e2e::Scratch;
using kestrun::e2e::slurp;
using kestrun::testkit::makeReply;
using kestrun::testkit::TestServer;
using ::testing::HasSubstr;

// Builds a one-column CSV: the header n, then n rows that all differ, so a test can tell a reused
// row from a fresh one by comparing a count with the size of a set. rowsCsv(3) gives the header
// and row0, row1, row2; rowsCsv(0) gives the header alone.
std::string rowsCsv(int n) {
  std::string csv = "n\n";
  for (int i = 0; i < n; ++i) csv += "row" + std::to_string(i) + "\n";
  return csv;
}

// One GET that sends the pass's row in its query.
std::string scenario(const TestServer& server, const std::string& data) {
  // `data` goes in as raw JSON, so it has to be a complete object. The source is called rows,
  // which is what {{rows.n}} in the address refers to: column n of the row the pass was given.
  return R"({"ex": {"title": "data", "data": {"rows": )" + data +
         R"(}}, "log": {"entries": [{"request": {"method": "GET", "url": ")" + server.url("/d") +
         R"(?n={{rows.n}}"}, "response": {"status": 200}}]}})";
}

// The row each request carried, in the order they came.
std::vector<std::string> rowsSeen(const TestServer& server) {
  std::vector<std::string> out;
  // Keeps what follows the first '=', so /d?n=row7 becomes row7. A target without '=' is kept
  // whole, because npos + 1 wraps to 0. Nothing is percent-decoded, which the plain row names do
  // not need.
  for (const auto& r : server.recorded()) out.push_back(r.target.substr(r.target.find('=') + 1));
  return out;
}

// Each pass makes one request, so requests, passes and rows used can be compared directly. The
// first half lets 50 users drain 500 rows; the second lets 2 users go round 5 rows until the time
// is up.
TEST(DataRun, PerPassRowsAreEachUsedOnceThenTheRunStops) {
  TestServer server;
  server.handle("/d", makeReply(200, "ok"));
  Scratch dir;
  dir.write("rows.csv", rowsCsv(500));
  const std::string sc =
      dir.write("s.har", scenario(server, R"({"file": "rows.csv", "mode": "per-pass"})")).string();
  // The test time is 20 s and the bound below is 15 s, so a run that waited out its time instead
  // of stopping at the last row fails here.
  const auto start = std::chrono::steady_clock::now();
  Outcome o = dir.run({"-sc", sc, "-vu", "50", "-t", "20"});
  ASSERT_EQ(o.status, 0) << o.err;
  // The rows ran out long before the test time.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  const auto seen = rowsSeen(server);
  // 500 requests alone could hide a row sent twice and another skipped; 500 distinct values among
  // 500 requests rule out both.
  EXPECT_EQ(seen.size(), 500u);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 500u);
  EXPECT_THAT(o.out, HasSubstr("Data rows: 500 of 500 rows used by 500 passes"));

  // Wrapping, the same rows serve a run as long as its test time.
  TestServer again;
  // A second server starts with an empty record, so the 500 requests above do not count towards
  // the check for more than 5 below.
  again.handle("/d", makeReply(200, "ok"));
  dir.write("few.csv", rowsCsv(5));
  const std::string wrap =
      dir.write("w.har",
                scenario(again, R"({"file": "few.csv", "mode": "per-pass", "exhausted": "wrap"})"))
          .string();
  const auto begun = std::chrono::steady_clock::now();
  o = dir.run({"-sc", wrap, "-vu", "2", "-t", "2"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::seconds(2));
  // More requests than rows means rows were handed out again, while the report still counts
  // distinct rows: 5 of 5, however many passes ran.
  EXPECT_GT(again.requests("/d"), 5u);
  EXPECT_THAT(o.out, HasSubstr("Data rows: 5 of 5 rows used"));
}

// No case names a mode, so this also covers the default, per-user. Five users meet three rows:
// with "stop" the last two users send nothing, with "wrap" they share rows with earlier users.
TEST(DataRun, PerUserRowsStayWithTheirUsersAndUsersPastTheLastRowDoNotRun) {
  Scratch dir;
  dir.write("three.csv", rowsCsv(3));
  struct Case {
    std::vector<std::string> args;
    std::string exhausted;
    std::set<std::string> rows;
  } cases[] = {
      {{"-vu", "5"}, "stop", {"row0", "row1", "row2"}},
      {{"-vu", "5", "-t", "1"}, "stop", {"row0", "row1", "row2"}},
      {{"-vu", "5"}, "wrap", {"row0", "row1", "row2"}},
  };
  for (const Case& c : cases) {
    // A new server for each case keeps the recorded requests of one case out of the next; the
    // scenario file is simply overwritten.
    TestServer server;
    server.handle("/d", makeReply(200, "ok"));
    std::vector<std::string> args{
        "-sc", dir.write("s.har", scenario(server, R"({"file": "three.csv", "exhausted": ")" +
                                                       c.exhausted + R"("})"))
                   .string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome o = dir.run(args);
    ASSERT_EQ(o.status, 0) << o.err;
    const auto seen = rowsSeen(server);
    // Compared as a set, because the case with a test time repeats its rows an open number of
    // times.
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), c.rows) << c.exhausted;
    // Once each without a test time: three users with a row, or five wrapping over three.
    if (c.args.size() == 2) {
      // Two arguments means -vu alone. The case with -t has no fixed request count, so it is left
      // out here.
      EXPECT_EQ(seen.size(), c.exhausted == "stop" ? 3u : 5u);
    }
  }
}

// The shards run one after another against the same server, so its record holds the requests of
// all four. 1000 requests with 1000 distinct rows show that the shards' parts neither overlap nor
// leave a gap.
TEST(DataRun, FourShardsSplitTheRowsAndTheMergeAddsThem) {
  TestServer server;
  server.handle("/d", makeReply(200, "ok"));
  Scratch dir;
  dir.write("rows.csv", rowsCsv(1000));
  const std::string sc =
      dir.write("s.har", scenario(server, R"({"file": "rows.csv", "mode": "per-pass"})")).string();
  for (int i = 0; i < 4; ++i) {
    // Shards are numbered from 0, so the loop asks for 0/4 to 3/4, and each writes a result file
    // of its own for the merge.
    Outcome o = dir.run({"-sc", sc, "-vu", "16", "-t", "20", "-shard", std::to_string(i) + "/4",
                         "-json", dir.path("shard-" + std::to_string(i) + ".json").string()});
    ASSERT_EQ(o.status, 0) << o.err;
  }
  const auto seen = rowsSeen(server);
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1000u);
  Outcome m = dir.run({"-merge", dir.path("shard-*.json").string()});
  ASSERT_EQ(m.status, 0) << m.err;
  EXPECT_THAT(m.out, HasSubstr("Data rows: 1000 of 1000 rows used by 1000 passes"));

  // A shard that read another file is refused.
  dir.write("rows.csv", rowsCsv(1000) + "extra\n");
  // Only shard 3 runs again, over the file with the added row, and replaces its old result. Shards
  // 0 to 2 still describe the 1000-row file. The run itself succeeds; it is the merge that notices
  // the difference and ends with status 2.
  Outcome o = dir.run({"-sc", sc, "-vu", "16", "-t", "20", "-shard", "3/4", "-json",
                       dir.path("shard-3.json").string()});
  ASSERT_EQ(o.status, 0) << o.err;
  m = dir.run({"-merge", dir.path("shard-*.json").string()});
  EXPECT_EQ(m.status, 2);
  EXPECT_THAT(m.err, HasSubstr("read other data than"));
  EXPECT_THAT(m.err, HasSubstr("data source rows: checksum"));
}

// Each run here must end with status 2 before it sends anything, which is why the server needs no
// route.
TEST(DataRun, BadDataEndsTheStartUpNamingFileRowAndColumn) {
  TestServer server;
  Scratch dir;
  dir.write("bad.csv", "n,m\n1,2\n3\n");
  dir.write("ok.csv", "n\n1\n");
  // `extra` is added after the scenario's arguments. In the third case the scenario names the good
  // file and -data points the source rows at the bad one, so an error about bad.csv shows that the
  // option took over.
  struct Case {
    std::string data;
    std::vector<std::string> extra;
    std::string error;
  } cases[] = {
      {R"({"file": "bad.csv"})", {}, "bad.csv: row 2 (line 3): 1 field where the header has 2"},
      {R"({"file": "none.csv"})", {}, "none.csv: No such file or directory"},
      {R"({"file": "ok.csv"})",
       {"-data", "rows=" + dir.path("bad.csv").string()},
       "bad.csv: row 2 (line 3)"},
      {R"({"file": "ok.csv", "mode": "sometimes"})", {}, "mode \"sometimes\" is none of"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"-sc", dir.write("s.har", scenario(server, c.data)).string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Outcome o = dir.run(args);
    EXPECT_EQ(o.status, 2) << c.error;
    EXPECT_THAT(o.err, HasSubstr(c.error));
  }
  // A column the request names and the file lacks.
  dir.write("other.csv", "m\n1\n");
  // This file is well formed; the fault only shows when its columns are held against the
  // placeholders in the requests.
  Outcome o =
      dir.run({"-sc", dir.write("s.har", scenario(server, R"({"file": "other.csv"})")).string()});
  EXPECT_EQ(o.status, 2);
  EXPECT_THAT(o.err, HasSubstr("other.csv: no column \"n\" (entry 1 names {{rows.n}}"));
  // Counts over all the runs above, the table's cases included.
  EXPECT_EQ(server.requests(), 0u);
}

TEST(DataRun, PlanAndDebugShowTheSourcesAndTheRequestAsSent) {
  TestServer server;
  server.handle("/d", makeReply(200, "ok"));
  Scratch dir;
  // The first value holds a space, a plus and an at sign, which must be percent-encoded in a
  // query: x y+z@w is expected as x%20y%2Bz%40w in the debug line below.
  dir.write("a.csv", "n\n\"x y+z@w\"\nsecond\n");
  const std::string sc = dir.write("s.har", scenario(server, R"({"file": "a.csv"})")).string();
  Outcome plan = dir.run({"-sc", sc, "-plan"});
  ASSERT_EQ(plan.status, 0) << plan.err;
  // The scenario says only a.csv, but the plan prints the full path in the scratch directory,
  // along with the defaults for the mode and for running out of rows.
  EXPECT_THAT(plan.out, HasSubstr("Data rows: " + dir.path("a.csv").string() +
                                  ", 2 rows, columns n; per-user, stops when used up\n"));
  Outcome dbg = dir.run({"-sc", sc, "-dbg"});
  ASSERT_EQ(dbg.status, 0) << dbg.err;
  EXPECT_THAT(dbg.out, HasSubstr("data rows: row 1\n"));
  EXPECT_THAT(dbg.out, HasSubstr(server.url("/d") + "?n=x%20y%2Bz%40w  , step ok"));
}

// The report's count on the line that starts with `label`.
long countOf(const std::string& report, const std::string& label) {
  // The label becomes part of a regular expression, so special characters in it would act as such.
  // A missing line gives -1, which keeps it apart from a real count of 0 and fails both kinds of
  // check made below.
  std::smatch m;
  if (!std::regex_search(report, m, std::regex(label + R"(:\s+(\d+))"))) return -1;
  return std::stol(m[1]);
}

// As many users as accounts: with a row each, no two users share a sign-in. The second half
// removes the data source to show that the shop does refuse shared accounts, so the zeros of the
// first half mean something.
TEST(DataRun, EveryUserSignsInToTheDemoShopWithAnAccountOfItsOwn) {
  kestrun::e2e::directToShop();
  Scratch dir;
  DemoShop shop({"--accounts", "1000", dir.path("accounts.csv").string()});
  ASSERT_FALSE(shop.port().empty());
  const std::string har = shop.recording("members.har");
  const std::string sc = dir.write("members.har", har).string();

  // Passes again and again for three seconds: each user signs in, looks, signs out.
  Outcome o = dir.run({"-sc", sc, "-vu", "1000", "-t", "3"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(countOf(o.out, "Step failed"), 0) << o.out;
  EXPECT_THAT(o.out, HasSubstr("Data accounts: 1000 of 1000 rows used by"));
  const std::string stats = shop.get("/members/stats");
  EXPECT_THAT(stats, HasSubstr(R"("accounts":1000,"wrongPassword":0,"alreadySignedIn":0)"));

  // Without the data source, every user signs in as the one recorded account, and most are
  // refused: it is signed in elsewhere.
  const std::string csv = slurp(dir.path("accounts.csv"));
  // The first account starts after the header's line end; its email runs to the comma and its
  // password from there to the carriage return.
  const std::size_t row = csv.find('\n') + 1;
  const std::size_t comma = csv.find(',', row);
  std::string email = csv.substr(row, comma - row);
  // The address is pasted where the placeholder stood, so it has to be encoded already: a bare
  // plus would be read as a space in form data. An address lacking either character would make
  // replace throw, since find then returns npos.
  email.replace(email.find('+'), 1, "%2B");
  email.replace(email.find('@'), 1, "%40");
  // Matches the data object with one source inside it and leaves it empty. The pattern stops at
  // the first closing brace, so it relies on the source's own settings holding none.
  std::string recorded =
      std::regex_replace(har, std::regex(R"("data": \{[^}]*\}\s*\})"), "\"data\": {}");
  recorded = std::regex_replace(recorded, std::regex(R"(\{\{accounts\.email\}\})"), email);
  recorded = std::regex_replace(recorded, std::regex(R"(\{\{accounts\.password\}\})"),
                                csv.substr(comma + 1, csv.find('\r', comma) - comma - 1));
  o = dir.run({"-sc", dir.write("recorded.har", recorded).string(), "-vu", "1000"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_GT(countOf(o.out, "Step failed"), 0) << o.out;
  // The same shop still had this counter at 0 after the first run, so a different value comes from
  // the users sharing one account.
  EXPECT_THAT(shop.get("/members/stats"), ::testing::Not(HasSubstr(R"("alreadySignedIn":0)")));
}

}  // namespace
