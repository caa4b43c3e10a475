// Whole-program runs of the open workload against the local test server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "e2e/har_text.h"
#include "e2e/run_binary.h"
#include "results/summary.h"
#include "support/test_server.h"

namespace {
using kestrun::e2e::Outcome;
using kestrun::e2e::Scratch;
using kestrun::testkit::makeReply;
using kestrun::testkit::TestServer;
using ::testing::HasSubstr;

// Drives the binary with -rate, where passes start on a schedule, and compares what the local
// server counted with what the program reports. The first test checks the number of passes and the
// user limit in the printed report. The second reads back the JSON summary to check the open
// workload's own figures, after matching the detail table and progress lines.
TEST(OpenRun, StartsTheRateForTheTestTimeAndReportsItsUserLimit) {
  TestServer server;
  server.handle("/page", makeReply(200, "<p>hi</p>"));
  Scratch dir;
  auto file = dir.write(
      "s.har", kestrun::e2e::harText(R"({"title":"open"})",
                                     {{.url = server.url("/page")}, {.url = server.url("/page")}}));
  Outcome o = dir.run({"-sc", file, "-rate", "20", "-t", "1", "-maxvu", "5"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  // A rate of 20 for 1 s starts 20 passes, and the scenario's two entries make that 40 requests.
  EXPECT_EQ(server.requests(), 40u);  // 20 passes of two steps
  // An upper bound only: how many of the 5 allowed users are needed depends on how fast the server
  // answers.
  EXPECT_LE(server.connections(), 5u);
  EXPECT_THAT(o.out, HasSubstr("\nVusers:                                  5\n"));
  EXPECT_THAT(o.out, HasSubstr("\nRequests total:                         40 req\n"));
}

TEST(OpenRun, SummaryAndDetailCarryTheDroppedPassesAndTheTimesFromWhenDue) {
  TestServer server;
  server.handle("/page", makeReply(200, "<p>hi</p>"));
  Scratch dir;
  auto file = dir.write(
      "s.har", kestrun::e2e::harText(R"({"title":"open"})", {{.url = server.url("/page")}}));
  Outcome o = dir.run({"-sc", file, "-rate", "20", "-t", "2", "-maxvu", "5", "-detail", "-json",
                       dir.path("s.json").string(), "-progress", "1"});
  EXPECT_EQ(o.status, 0);
  EXPECT_THAT(o.err, ::testing::ContainsRegex("progress [0-9]+ s: .* req/s, 0 dropped\n"));
  EXPECT_THAT(o.out, HasSubstr("all steps, from when due"));
  EXPECT_THAT(o.out, HasSubstr("\nPasses dropped (due while -maxvu ran): 0\n"));
  auto s = kestrun::results::readSummary(kestrun::e2e::slurp(dir.path("s.json")));
  ASSERT_TRUE(s) << s.error().text;
  // The open section is optional in a summary, so the test must stop here before the lines below
  // dereference it.
  ASSERT_TRUE(s->open.has_value());
  EXPECT_EQ(s->open->rate, 20.0);
  EXPECT_EQ(s->open->maxUsers, 5);
  EXPECT_EQ(s->open->dropped, 0u);
  // The scenario has one step, so each request the server saw must have left one corrected time.
  EXPECT_EQ(s->open->corrected.count(), server.requests());
  // A time from when the step was due is never shorter than its time on the wire.
  EXPECT_GE(s->open->corrected.max(), s->whole.max());
}

}  // namespace
