// Whole-program runs with the results beyond the report: the JSON summary, the detail table,
// thresholds and their exit status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/har_text.h"
#include "e2e/run_binary.h"
#include "results/summary.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace {
using kestrun::e2e::lines;
using kestrun::e2e::Outcome;
using kestrun::e2e::Scratch;
using kestrun::testkit::makeReply;
using kestrun::testkit::TestServer;
using ::testing::HasSubstr;
using E = kestrun::e2e::HarEntry;

// Each test gets its own server, scratch folder and two-step scenario, then runs the real binary
// and compares what it reports with what the server counted. Because the server is new for each
// test, a request count of zero covers every run made so far in that test.
class Results : public ::testing::Test {
 protected:
  void SetUp() override {
    // The 300 ms delay keeps the two steps' latencies far apart. The percentile bounds and the
    // thresholds that must fail, such as p95<10, depend on it.
    auto slow = makeReply(200, "<p>slow</p>");
    slow.delay = std::chrono::milliseconds(300);
    server.handle("/slow", slow);
    server.handle("/page", makeReply(200, "<p>page</p>"));
    // The URLs hold the server's port, so the scenario has to be written at run time. The first
    // step alone carries a marker, which lets the tests tell a known marker from an unknown one.
    file = dir.write("s.har", kestrun::e2e::harText(R"({"title":"results"})",
                                                    {{.url = server.url("/slow"), .marker = "m"},
                                                     {.url = server.url("/page")}}));
  }
  // Reads back a file the binary wrote. A parse error is recorded as a failure but does not stop
  // the test: the caller gets an empty Summary, so check sizes with ASSERT before indexing into
  // it.
  kestrun::results::Summary summary(const std::string& name) {
    auto s = kestrun::results::readSummary(kestrun::e2e::slurp(dir.path(name)));
    EXPECT_TRUE(s) << s.error().text;
    return s ? *s : kestrun::results::Summary{};
  }
  TestServer server;
  Scratch dir;
  std::string file;
};

// Six users make one pass each over two steps, which gives the 6 passes and 12 requests expected
// below.
TEST_F(Results, JsonGivesEachStepItsOwnLatencyAndCounts) {
  Outcome o = dir.run({"-sc", file, "-vu", "6", "-json", dir.path("r.json")});
  ASSERT_EQ(o.status, 0) << o.err;
  const auto s = summary("r.json");
  ASSERT_EQ(s.steps.size(), 2u);
  const auto& slow = s.steps[0].latency;
  const auto& page = s.steps[1].latency;
  // Latencies are in microseconds. The server holds the reply for 300 ms, so the lower bound is
  // firm, while the upper one leaves 100 ms for a busy machine. If the steps shared a histogram,
  // the page's 99th percentile would show the slow step's time.
  EXPECT_GE(slow.valueAtPercentile(50), 300'000);
  EXPECT_LE(slow.valueAtPercentile(50), 400'000);
  EXPECT_LT(page.valueAtPercentile(99), 50'000);
  // The server's own count is the independent witness here; the fixed number after it also catches
  // both being wrong together.
  EXPECT_EQ(s.steps[0].requests(), server.requests("/slow"));
  EXPECT_EQ(s.steps[1].requests(), server.requests("/page"));
  EXPECT_EQ(s.steps[0].requests(), 6u);
  EXPECT_EQ(s.totals.requests, 12u);
  EXPECT_EQ(s.totals.passes, 6u);
  EXPECT_EQ(s.whole.count(), 12u);
  ASSERT_EQ(s.markers.size(), 1u);
  EXPECT_EQ(s.markers[0].latency.count(), 6u);
  // The series holds one point per finished pass, not per request: 6 for 12 requests.
  EXPECT_EQ(s.series.endMs.size(), 6u);
  EXPECT_EQ(s.series.markers.at("m").pass.size(), 6u);
  EXPECT_FALSE(s.interrupted);
  // A SHA-256 digest is 32 bytes, so 64 hex digits.
  EXPECT_EQ(s.settings.scenarioSha256.size(), 64u);
  EXPECT_EQ(s.settings.title, "results");
  // Without -detail or thresholds, standard output is the report alone.
  EXPECT_THAT(o.out, ::testing::EndsWith(" sec\n\n"));
}

TEST_F(Results, ThresholdsGiveTheirVerdictAndStatus) {
  struct Case {
    std::string th;
    int status;
    std::string line;
  };
  // With two users, half of the four requests take about 300 ms, so the overall p95 lies among the
  // slow ones: above 10 and below 5000. The last case puts two thresholds in one option and looks
  // for the second one's line.
  const Case cases[] = {
      {"p95<10", 3, "threshold p95<10: "},
      {"p95<5000", 0, "threshold p95<5000: "},
      {"m.p99<=5000, failed<=0", 0, "threshold failed<=0: 0 steps \u2014 passed"},
  };
  for (const auto& c : cases) {
    Outcome o = dir.run({"-sc", file, "-vu", "2", "-th", c.th});
    EXPECT_EQ(o.status, c.status) << c.th << o.err;
    EXPECT_THAT(o.out, HasSubstr("\n" + c.line)) << o.out;
    // The word must appear exactly when the status is 3, so a passing run that prints it fails
    // too.
    EXPECT_EQ(o.out.find("FAILED") != std::string::npos, c.status == 3) << o.out;
    // The verdicts follow the unchanged report.
    EXPECT_LT(o.out.find("Total time:"), o.out.find("threshold "));
  }
}

TEST_F(Results, ARefusedPortFailsTheErrorRate) {
  auto refused = dir.write(
      "r.har", kestrun::e2e::harText(R"({"title":"refused"})", {{.url = "http://127.0.0.1:1/"}}));
  // Both users' single request is refused, hence 100.00 %. The detail table is asked for because
  // it names the cause.
  Outcome o = dir.run({"-sc", refused, "-vu", "2", "-th", "errors<1%", "-detail"});
  EXPECT_EQ(o.status, 3) << o.err;
  EXPECT_THAT(o.out, HasSubstr("threshold errors<1%: 100.00 % \u2014 FAILED"));
  EXPECT_THAT(o.out, HasSubstr("connection refused"));
}

TEST_F(Results, ThresholdsFromTheScenarioApplyToo) {
  auto withTh = dir.write("t.har", kestrun::e2e::harText(R"({"title":"t","thresholds":["max<1"]})",
                                                         {{.url = server.url("/slow")}}));
  // The command line's threshold passes and the scenario's fails, so status 3 can come only from
  // the scenario's. Were one list to replace the other, one of the two lines below would be
  // missing.
  Outcome o = dir.run({"-sc", withTh, "-vu", "1", "-th", "p50<5000"});
  EXPECT_EQ(o.status, 3) << o.err;
  EXPECT_THAT(o.out, HasSubstr("threshold p50<5000: "));
  EXPECT_THAT(o.out, HasSubstr("threshold max<1: "));
}

TEST_F(Results, BadThresholdsAreRefusedBeforeAnyLoad) {
  // In turn: no comparison, a percentile above 100, a rate without its percent sign, a fractional
  // count, and an error rate tied to a marker.
  for (const std::string th : {"p95", "p101<3", "errors<1", "failed<1.5", "m.errors<1%"}) {
    Outcome o = dir.run({"-sc", file, "-th", th});
    EXPECT_EQ(o.status, 2) << th;
    EXPECT_THAT(o.err, HasSubstr("for flag -th: threshold")) << o.err;
    EXPECT_EQ(o.out, "");
  }
  // This one is well formed, so it can be refused only by looking at the scenario's markers.
  Outcome o = dir.run({"-sc", file, "-th", "nosuch.p95<3"});
  EXPECT_EQ(o.status, 2);
  EXPECT_THAT(o.err, HasSubstr("no step carries the marker \"nosuch\""));
  EXPECT_EQ(server.requests("/slow"), 0u);
  o = dir.run({"-sc", file, "-progress", "-1"});
  EXPECT_EQ(o.status, 2);
}

// Resumes one character after each match, so overlapping matches count too: "aa" occurs twice in
// "aaa".
std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(Results, JunitHasAFailurePerFailedThresholdAndStepAndValidates) {
  const bool xmllint = std::system("xmllint --version >/dev/null 2>&1") == 0;
  // The title's & and < must be escaped, or the file would not be well-formed XML.
  auto missing = dir.write(
      "m.har", kestrun::e2e::harText(R"({"title":"j & <k>"})", {{.url = server.url("/page")},
                                                                {.url = server.url("/nosuch")}}));
  struct Case {
    std::string scenario, th;
    int status;
    std::string failure;  // the one failure's test case
  };
  // Each case must yield exactly one failure. In the first, one of two thresholds fails. In the
  // second, the threshold holds and a step fails, which is written as a failure yet leaves the
  // status at 0.
  const Case cases[] = {
      {file, "p95<10,errors<50%", 3, "name=\"p95&lt;10\""},
      {missing.string(), "p99.9<60000", 0, "name=\"2 GET /nosuch\""},
  };
  for (const auto& c : cases) {
    Outcome o = dir.run({"-sc", c.scenario, "-vu", "2", "-th", c.th, "-junit", dir.path("j.xml")});
    EXPECT_EQ(o.status, c.status) << o.err;
    const std::string xml = kestrun::e2e::slurp(dir.path("j.xml"));
    EXPECT_EQ(occurrences(xml, "<failure "), 1u) << xml;
    const auto failure = xml.find("<failure ");
    // The failure belongs to the expected test case.
    const auto owner = xml.rfind("<testcase ", failure);
    // 10 is the length of "<testcase ". For the first case 10 + 16 = 26 characters are compared,
    // so the name has to be the element's first attribute.
    EXPECT_EQ(xml.compare(owner, 10 + c.failure.size(), "<testcase " + c.failure), 0) << xml;
    if (xmllint) {
      const std::string check = "xmllint --noout --schema " +
                                kestrun::testkit::fixturePath("junit.xsd") + " " +
                                dir.path("j.xml").string() + " 2>" + dir.path("lint").string();
      EXPECT_EQ(std::system(check.c_str()), 0) << kestrun::e2e::slurp(dir.path("lint"));
    }
  }
  // Skipping comes last so that the checks that need no tool have already run.
  if (!xmllint) GTEST_SKIP() << "no xmllint (libxml2-utils) to validate the files";
}

TEST_F(Results, AnInterruptedRunStillWritesItsPageMarkedSo) {
  // Stopped after 1.5 s of a planned 30 s, late enough for 300 ms passes to have finished and
  // given the chart a line to draw.
  Outcome o = dir.run({"-sc", file, "-vu", "4", "-t", "30", "-html", dir.path("r.html").string()},
                      std::chrono::milliseconds(1500));
  EXPECT_EQ(o.status, 0) << o.err;
  const std::string page = kestrun::e2e::slurp(dir.path("r.html"));
  EXPECT_NE(page.find("id=\"fig-interrupted\">yes"), std::string::npos) << page.substr(0, 500);
  EXPECT_NE(page.find("<polyline"), std::string::npos);
}

TEST_F(Results, OutputFilesThatCannotBeWrittenAreRefusedBeforeAnyLoad) {
  const std::string plain = dir.write("plain.txt", "x").string();
  for (const std::string& option :
       {std::string("-json"), std::string("-html"), std::string("-junit")}) {
    // A folder that does not exist, a path that is itself a folder, and a path beneath a plain
    // file.
    for (const std::string& path :
         {std::string("/nonexistent/dir/x"), dir.path("").string(), plain + "/x"}) {
      Outcome o = dir.run({"-sc", file, "-vu", "2", "-t", "3", option, path});
      EXPECT_EQ(o.status, 2) << option << " " << path;
      EXPECT_THAT(o.err, HasSubstr("kestrun: " + option + " " + path + ": ")) << o.err;
      EXPECT_EQ(o.out, "");
    }
  }
  EXPECT_EQ(server.requests("/slow"), 0u);
}

TEST_F(Results, DetailTableFitsAHundredColumnsAfterTheReport) {
  // The query alone is longer than the 100 columns allowed, so the table has to shorten it.
  auto longUrl = server.url("/page") + "?" + std::string(150, 'q');
  auto f = dir.write(
      "d.har",
      kestrun::e2e::harText(R"({"title":"d"})",
                            {{.url = longUrl}, {.url = server.url("/missing"), .status = 200}}));
  Outcome o = dir.run({"-sc", f, "-vu", "2", "-detail"});
  ASSERT_EQ(o.status, 0) << o.err;
  const auto at = o.out.find("\nSteps:\n");
  ASSERT_NE(at, std::string::npos) << o.out;
  EXPECT_LT(o.out.find("Total time:"), at);
  // size() counts bytes, so a multi-byte character would weigh more than the one column it fills.
  for (const auto& l : lines(o.out.substr(at))) EXPECT_LE(l.size(), 100u) << l;
  EXPECT_THAT(o.out, HasSubstr("/page?qqq"));
  EXPECT_THAT(o.out, HasSubstr("..."));
  EXPECT_THAT(o.out, HasSubstr("status 404 (not recorded)"));

  // With -pdf the same table is the PDF's second page, before the chart page.
  const auto work = dir.path("work");
  std::filesystem::create_directory(work);
  // The option takes no path and report.pdf lands in the working folder, so the run gets a folder
  // of its own. Zero milliseconds means no interruption.
  o = dir.run({"-sc", f, "-vu", "2", "-detail", "-pdf"}, std::chrono::milliseconds(0), work);
  ASSERT_EQ(o.status, 0) << o.err;
  const auto pdf = (work / "report.pdf").string();
  const auto page2 = kestrun::e2e::shellOutput("pdftotext -f 2 -l 2 -layout '" + pdf + "' -");
  EXPECT_THAT(page2, HasSubstr("Steps:"));
  EXPECT_THAT(page2, HasSubstr("status 404 (not recorded)"));
  EXPECT_THAT(kestrun::e2e::shellOutput("pdftotext -f 3 -l 3 '" + pdf + "' -"),
              ::testing::Not(HasSubstr("Steps:")));
}

TEST_F(Results, AnInterruptedRunStillWritesItsSummaryAndHasNoVerdict) {
  // Without thresholds an interruption ends as always; with them it has no verdict, and says
  // so in its status, so that a cancelled CI job cannot pass its gate.
  const struct {
    std::vector<std::string> extra;
    int status;
    std::string err;
  } cases[] = {{{}, 0, ""}, {{"-th", "p95<5000"}, 4, "interrupted: thresholds not judged\n"}};
  for (const auto& c : cases) {
    std::vector<std::string> args = {
        KESTRUN_BINARY, "-sc", file, "-vu", "2", "-t", "30", "-json", dir.path("i.json")};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    // The server's count carries over from the first case to the second, so each case measures
    // from its own start.
    const std::size_t before = server.requests("/slow");
    bool signalled = false;
    // A third first step of two users means one pass has ended: interrupt then.
    Outcome o = kestrun::e2e::spawnAndWatch(dir, args, [&](pid_t pid) {
      // The flag is set only once kill succeeds, so a failed attempt is repeated and a successful
      // one is not.
      if (!signalled && server.requests("/slow") >= before + 3) signalled = kill(pid, SIGTERM) == 0;
    });
    EXPECT_EQ(o.out, "INTERRUPTED\n");
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.err, c.err);
    const auto s = summary("i.json");
    EXPECT_TRUE(s.interrupted);
    EXPECT_GT(s.totals.passes, 0u);
    // Empty in the second case as well, although a threshold was given: it was not judged.
    EXPECT_TRUE(s.thresholds.empty());
    // Exactly the passes that finished: the histograms hold what the counters hold.
    EXPECT_EQ(s.whole.count(), s.totals.requests - s.totals.networkFailed);
  }
}

TEST_F(Results, ProgressLinesGoToStandardErrorWhenAsked) {
  Outcome o = dir.run({"-sc", file, "-vu", "2", "-t", "3", "-progress", "1"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.err, ::testing::ContainsRegex("progress [0-9]+ s: [0-9]+ users running, [0-9]+ "
                                              "requests, [0-9]+ failed, [0-9.]+ req/s"));
  EXPECT_EQ(o.out.find("progress"), std::string::npos);
  // An interval of 0 turns the lines off and, unlike -1, is accepted.
  o = dir.run({"-sc", file, "-vu", "1", "-t", "2", "-progress", "0"});
  EXPECT_EQ(o.err, "");
}

}  // namespace
