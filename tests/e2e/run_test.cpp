// Whole-program runs of the built binary against the local test server.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/version.h"
#include "e2e/har_text.h"
#include "e2e/run_binary.h"
#include "results/summary.h"
#include "support/read_only_dir.h"
#include "support/test_server.h"

namespace {
namespace fs = std::filesystem;
using kestrun::e2e::lines;
using kestrun::e2e::Outcome;
using kestrun::e2e::Scratch;
using kestrun::testkit::makeReply;
using kestrun::testkit::TestServer;
using ::testing::HasSubstr;

using E = kestrun::e2e::HarEntry;

// Gives the text of a scenario file with the given steps. The item dictionary holds one value, so
// @item in a step can only become "tea" and a test can count the exact bytes sent. breakOnError
// goes into the JSON as a bare true or false.
std::string scenario(const std::vector<E>& entries, bool breakOnError = false) {
  return kestrun::e2e::harText(R"({"title":"e2e","breakonerror":)" +
                                   std::string(breakOnError ? "true" : "false") +
                                   R"(,"dicts":{"item":{"values":["tea"]}}})",
                               entries);
}

// GoogleTest builds a new fixture for each test, so the request counts start at zero and files
// written by one test are not seen by the next. Within a test the counts add up over several runs.
// The scratch folder is destroyed before the server, in reverse order of declaration.
class Run : public ::testing::Test {
 protected:
  void SetUp() override {
    server.handle("/page", makeReply(200, "<html><body><p class=x>hi</p></body></html>"));
    // The target is a route of this same server, so a client that followed the redirect would show
    // up as an extra request for /page.
    server.handle("/moved", makeReply(302, "", {{"Location", "/page"}}));
    server.handle("/missing", makeReply(404, "no"));
    // Echoes the request body, so the size of the answer tells a test what really arrived.
    server.handle("/api", [](const auto& req) { return makeReply(201, req.body); });
  }
  TestServer server;
  Scratch dir;
};

// The run is given 50 users and a time of 60, yet the output must hold the version and three step
// lines only, and /page must be asked for once: a debug run is a single pass.
TEST_F(Run, DebugRunPrintsTheVersionAndOneLinePerStep) {
  // The second step records the 302 it will get and so passes; the third records no 404 and so
  // fails.
  auto file = dir.write("s.har", scenario({{.url = server.url("/page"), .marker = "home"},
                                           {.url = server.url("/moved"), .status = 302, .mime = ""},
                                           {.url = server.url("/missing")}}));
  Outcome o = dir.run({"-sc", file, "-dbg", "-vu", "50", "-t", "60"});
  EXPECT_EQ(o.status, 0);
  auto l = lines(o.out);
  // An assertion, not an expectation, because the lines are indexed below and a shorter output
  // would be read past its end.
  ASSERT_EQ(l.size(), 4u) << o.out;
  EXPECT_EQ(l[0], std::string("kestrun ver. ") + kestrun::version);
  auto like = [](const std::string& pattern) { return ::testing::MatchesRegex(pattern); };
  std::string t = "[0-9]+ms ";
  // MatchesRegex must match the whole line, so only the elapsed time is left open. The size is
  // that of the body: the /page markup is 43 bytes long, and the "no" of /missing is 2.
  EXPECT_THAT(l[1], like("200 : GET " + t + "43b text/html <<< home >>> " + server.url("/page") +
                         "  , step ok"));
  // The answer has no body and no type: the size is 0b, and the empty type leaves two spaces
  // before the URL.
  EXPECT_THAT(l[2], like("302 : GET " + t + "0b  " + server.url("/moved") +
                         "  , response found in scenario , step ok"));
  EXPECT_THAT(l[3],
              like("404 : GET " + t + "2b text/html " + server.url("/missing") + "  step BAD !"));
  EXPECT_EQ(server.requests("/page"), 1u);  // the redirect is not followed
}

TEST_F(Run, DebugLinesForProbesAndTransportFailures) {
  std::string gone = "http://127.0.0.1:1/nothing";
  auto file = dir.write("s.har", scenario({{.url = server.url("/page"), .xpath = "//p[@class='x']"},
                                           {.url = server.url("/page"), .xpath = "//table"},
                                           {.url = gone},
                                           {.method = "POST",
                                            .url = server.url("/api"),
                                            .status = 201,
                                            .mime = "application/json",
                                            .body = "{\"what\":\"@item\"}"}}));
  Outcome o = dir.run({"-sc", file, "-dbg"});
  EXPECT_EQ(o.status, 0);
  auto l = lines(o.out);
  ASSERT_EQ(l.size(), 5u) << o.out;
  EXPECT_THAT(l[1], ::testing::EndsWith("/page  xpath ok: //p[@class='x'] , step ok"));
  EXPECT_THAT(l[2], ::testing::EndsWith("/page  //table xpath not found, step BAD !"));
  // A step that got no answer prints neither status nor time, so this line can be compared
  // exactly, unlike its neighbours.
  EXPECT_EQ(l[3], gone + " net ERROR ,step BAD !");
  EXPECT_THAT(l[4], ::testing::StartsWith("201 : POST "));
  // The size shows that the dictionary value was put in before sending: {"what":"tea"} has 14
  // bytes, while the unreplaced {"what":"@item"} would have come back as 16.
  EXPECT_THAT(l[4], HasSubstr(" 14b application/json "));  // {"what":"tea"} echoed
  EXPECT_THAT(l[4], ::testing::EndsWith(" , response found in scenario , step ok"));
}

// A URL's control bytes would split a debug line; they are shown escaped, the way the
// request target escapes them.
TEST_F(Run, DebugLinesShowControlBytesOfTheUrlEscaped) {
  const std::string refused = server.url("/page?a\r\nb");  // CR LF in a query: not sent
  // A \x escape takes in every hex digit that follows it, so \x01 has to stay at the end of the
  // literal or be split from what comes next.
  const std::string escapedPath = server.url("/pa\tge\x01");
  auto file = dir.write("s.har", scenario({{.url = refused}, {.url = escapedPath, .status = 404}}));
  Outcome o = dir.run({"-sc", file, "-dbg"});
  EXPECT_EQ(o.status, 0);
  auto l = lines(o.out);
  ASSERT_EQ(l.size(), 3u) << o.out;
  EXPECT_EQ(l[1], server.url("/page?a%0D%0Ab") + " net ERROR ,step BAD !");
  EXPECT_THAT(l[2], ::testing::StartsWith("404 : GET "));
  EXPECT_THAT(l[2], HasSubstr(server.url("/pa%09ge%01") + " "));
  // Two steps but one request: the URL with CR LF never reached the server. The count is asserted
  // first because the recorded request is indexed next.
  ASSERT_EQ(server.requests(), 1u);
  EXPECT_EQ(server.recorded()[0].target, "/pa%09ge%01");
}

// Time-outs meant as "never" must not overflow into deadlines that have passed already.
TEST_F(Run, TimeOutsTooLargeForTheClockMeanNoDeadline) {
  auto slow = makeReply(200, "late");
  // The answer has to come late: a deadline already in the past would then fail the step, whereas
  // an instant answer might still slip through.
  slow.delay = std::chrono::milliseconds(300);
  server.handle("/slow", slow);
  auto file = dir.write("s.har", scenario({{.url = server.url("/slow")}}));
  // As seconds, 9223372036 is the largest whole number that fits a signed 64-bit count of
  // nanoseconds. It converts without loss, but adding it to a clock reading of a second or more
  // overflows.
  Outcome o = dir.run({"-sc", file, "-dbg", "-tr", "9223372036", "-tw", "9223372036"});
  EXPECT_EQ(o.status, 0);
  auto l = lines(o.out);
  ASSERT_EQ(l.size(), 2u) << o.out;
  EXPECT_THAT(l[1], ::testing::StartsWith("200 : GET "));
  EXPECT_THAT(l[1], ::testing::EndsWith(" , step ok"));
}

// The second of five steps fails. With the break on, the output is the version plus two steps, 3
// lines, and the server sees 2 requests. With it off, all five steps run: 6 lines, and the
// server's count goes from 2 to 7 because it carries on over both runs.
TEST_F(Run, BreakOnErrorEndsThePassAtTheFailedStep) {
  std::vector<E> five = {{.url = server.url("/page")},
                         {.url = server.url("/missing")},
                         {.url = server.url("/page")},
                         {.url = server.url("/page")},
                         {.url = server.url("/page")}};
  auto on = dir.write("on.har", scenario(five, true));
  Outcome o = dir.run({"-sc", on, "-dbg"});
  EXPECT_EQ(lines(o.out).size(), 3u) << o.out;
  EXPECT_EQ(server.requests(), 2u);

  auto off = dir.write("off.har", scenario(five, false));
  o = dir.run({"-sc", off, "-dbg"});
  EXPECT_EQ(lines(o.out).size(), 6u) << o.out;
  EXPECT_EQ(server.requests(), 7u);
}

// The reason goes to standard output and the usage text to standard error; the run stops before it
// sends anything.
TEST_F(Run, NoUsersEndsWithTheUsageExit) {
  auto file = dir.write("s.har", scenario({{.url = server.url("/page")}}));
  Outcome o = dir.run({"-sc", file, "-vu", "0"});
  EXPECT_EQ(o.out, "[no users]\n");
  EXPECT_THAT(o.err, ::testing::StartsWith("Usage of "));
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(server.requests(), 0u);
}

// The first entry is valid and the second is not. The message counts entries from 1, and the
// server's count of zero shows that even the valid first step was not sent, in a debug run or
// under load.
TEST_F(Run, AnExpressionThatDoesNotCompileIsRefusedBeforeAnyLoad) {
  auto file = dir.write("s.har", scenario({{.url = server.url("/page"), .xpath = "//p"},
                                           {.url = server.url("/page"), .xpath = "//p[0]"}}));
  for (const char* mode : {"-dbg", "-vu=3"}) {
    Outcome o = dir.run({"-sc", file, mode});
    EXPECT_THAT(o.out,
                ::testing::StartsWith(R"([Wrong scenario  entry 2: compiling xml path "//p[0]")"));
    EXPECT_THAT(o.out, ::testing::EndsWith("]\n"));
    EXPECT_EQ(o.status, 1);
  }
  EXPECT_EQ(server.requests(), 0u);
}

TEST_F(Run, NormalRunWithoutATerminalEndsAfterTheLoad) {
  auto file = dir.write("s.har", scenario({{.url = server.url("/page")},
                                           {.url = server.url("/api"), .status = 201}}));
  Outcome o = dir.run({"-sc", file, "-vu", "4", "-t", "1"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  // Four users with two steps each: 8 requests is one full pass for every user, the least a timed
  // run may do.
  EXPECT_GE(server.requests(), 8u);
  EXPECT_LE(server.connections(), 4u);  // at most one connection per user

  // Without -t the run has to end on its own. If it hung, Scratch::run would kill it after 60
  // seconds, add a failure and leave the status at -1.
  Outcome once = dir.run({"-sc", file, "-vu", "3"});
  EXPECT_EQ(once.status, 0);
}

TEST_F(Run, SignalEndsTheRunAsAnInterruption) {
  auto slow = makeReply(200);
  slow.delay = std::chrono::milliseconds(200);
  server.handle("/slow", slow);
  auto file = dir.write("s.har", scenario({{.url = server.url("/slow")}}));
  // The default signal, SIGINT, is sent 700 ms into a run meant to last 30 s, while answers take
  // 200 ms each.
  Outcome o = dir.run({"-sc", file, "-vu", "2", "-t", "30"}, std::chrono::milliseconds(700));
  EXPECT_EQ(o.out, "INTERRUPTED\n");
  // Status 0 means that the program caught the signal and exited by itself; death by SIGINT would
  // be reported by Scratch::run as 128 + 2 = 130.
  EXPECT_EQ(o.status, 0);
}

// The value of a console report row, "" when the row is missing.
std::string reportValue(const std::string& out, const std::string& label) {
  std::smatch m;
  // The label goes into the pattern as it is, so it must hold no regex special characters. The
  // leading newline ties it to the start of a line, and the number must be followed by a space. A
  // missing row gives "", which no expected number equals.
  std::regex re("\n" + label + R"( +(\d+) )");
  return std::regex_search(out, m, re) ? m.str(1) : "";
}

TEST_F(Run, ReportAccountsForEveryRequest) {
  auto reset = makeReply(200);
  reset.fault = kestrun::testkit::Fault::reset;
  server.handle("/reset", reset);
  // Per pass: one 200, one recorded 302, one unrecorded 404, one reset connection and one
  // refused connection.
  auto file = dir.write("s.har", scenario({{.url = server.url("/page"), .marker = "home"},
                                           {.url = server.url("/moved"), .status = 302, .mime = ""},
                                           {.url = server.url("/missing"), .marker = "gone"},
                                           {.url = server.url("/reset")},
                                           {.url = "http://127.0.0.1:1/refused"}}));
  // Without the options beyond the listing the run is as it always was: failed steps still end
  // with status 0, nothing follows the report, nothing goes to standard error and no file is
  // written.
  fs::create_directory(dir.path("work"));
  // The program works in an empty folder of its own, while its captured output lies one level up,
  // so the last check can demand that the folder is still empty.
  Outcome o = dir.run({"-sc", file, "-vu", "4"}, std::chrono::milliseconds(0), dir.path("work"));
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_THAT(o.out, ::testing::StartsWith(
                         "\nTitle: e2e \nVusers:                                  4\n\n"));
  // Without -t each of the 4 users makes one pass of 5 steps, 20 requests. Non 2xx is the 302 and
  // the 404, 2 x 4 = 8; network failures are the reset and the refusal, again 8. The recorded 302
  // counts as ok beside the 200, giving 8, and the other three steps fail, giving 12.
  EXPECT_EQ(reportValue(o.out, "Requests total:"), "20") << o.out;
  EXPECT_EQ(reportValue(o.out, "Ok 2xx requests:"), "4");
  EXPECT_EQ(reportValue(o.out, "Non 2xx requests:"), "8");
  EXPECT_EQ(reportValue(o.out, "Network failed:"), "8");
  EXPECT_EQ(reportValue(o.out, "Step ok:"), "8");
  EXPECT_EQ(reportValue(o.out, "Step failed:"), "12");
  // Markers are not listed in scenario order: "gone" belongs to the third step but stands directly
  // under the heading, ahead of "home".
  EXPECT_THAT(o.out, HasSubstr("\nResponse markers:\n >       gone average: "));
  EXPECT_THAT(o.out, HasSubstr("\n >       home average: "));
  EXPECT_TRUE(std::regex_search(o.out, std::regex(R"(\n\nTotal time: +\d+\.\d\d sec\n\n$)")))
      << o.out;
  EXPECT_TRUE(fs::is_empty(dir.path("work")));
}

TEST_F(Run, AFadeInSpreadsMoreUsersThanItHasMilliseconds) {
  // 1,500 users over 1 s: each first step comes in at its user's start. A think time of 1 or
  // 2 s before the second step keeps every pass running until the fade-in is over.
  std::mutex mu;
  // The list and its mutex are declared before the server whose handler uses them, so they outlive
  // it when the test ends, also after a failed assertion.
  std::vector<std::chrono::steady_clock::time_point> starts;
  TestServer timed;
  timed.handle("/first", [&](const auto&) {
    std::lock_guard lock(mu);
    starts.push_back(std::chrono::steady_clock::now());
    return makeReply(200, "<html><body>hi</body></html>");
  });
  timed.handle("/then", makeReply(200, "<html><body>hi</body></html>"));
  auto file = dir.write(
      "s.har", scenario({{.url = timed.url("/first")}, {.url = timed.url("/then"), .sleep = 2}}));
  // 1,500 users in 1,000 ms is 1.5 users per millisecond. A gap between users rounded down to
  // whole milliseconds would be 0 and start them all at once.
  Outcome o = dir.run({"-sc", file, "-vu", "1500", "-fi", "1"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(reportValue(o.out, "Requests total:"), "3000") << o.out;
  std::lock_guard lock(mu);
  ASSERT_EQ(starts.size(), 1500u);
  std::sort(starts.begin(), starts.end());
  // Spread over the second, not all at once: about half in each half of it.
  const auto first = starts.front();
  EXPECT_GE(starts.back() - first, std::chrono::milliseconds(700));
  const auto early = std::count_if(starts.begin(), starts.end(), [&](auto t) {
    return t - first < std::chrono::milliseconds(500);
  });
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // (Under the sanitizers on a busy machine, the first requests queue behind slow dials and
  // arrive late: the users still start on time, but the server sees them later.)
  EXPECT_GT(early, 300);
#endif
  // An even spread puts about 750 starts in the first half second, so the bound is loose, but all
  // 1,500 starting together would break it.
  EXPECT_LT(early, 1200);
}

TEST_F(Run, ManyUsersAgainstAFastServerCountEveryRequestOnce) {
  // 50 users at tens of thousands of requests a second: the load threads nap between polls
  // (in a Release build) and read answers after a turn, and the report is still exact and
  // laid out as always, with no file written but the summary asked for.
  server.handle("/fast", makeReply(200, "<html><body>hi</body></html>"));
  std::vector<E> entries(20, E{.url = server.url("/fast")});
  auto file = dir.write("s.har", scenario(entries));
  fs::create_directory(dir.path("work"));
  // The summary is written outside the working folder, so that folder must stay empty here too.
  Outcome o = dir.run({"-sc", file, "-vu", "50", "-t", "2", "-json", dir.path("s.json")},
                      std::chrono::milliseconds(0), dir.path("work"));
  const auto summary = kestrun::results::readSummary(kestrun::e2e::slurp(dir.path("s.json")));
  ASSERT_TRUE(summary.ok());
  const auto& counts = summary.value().diagnostics;
  // Whether a read finds its answer waiting depends on timing, so only the sum of hits and misses
  // is sure to be above zero.
  EXPECT_GT(counts.at("turn_reads_found") + counts.at("turn_reads_missed"), 0u);
  EXPECT_GT(counts.at("sent_at_once"), 0u);
  EXPECT_EQ(counts.at("transient_heads"), 0u);
  EXPECT_EQ(counts.at("general_parser"), 0u);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && defined(NDEBUG)
  EXPECT_GT(counts.at("naps"), 0u);
#endif
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_THAT(o.out, ::testing::StartsWith(
                         "\nTitle: e2e \nVusers:                                 50\n\n"));
  EXPECT_TRUE(std::regex_search(o.out, std::regex(R"(\n\nTotal time: +\d+\.\d\d sec\n\n$)")))
      << o.out;
  EXPECT_TRUE(fs::is_empty(dir.path("work")));
  // A timed run has no request count known in advance, so the server's own count is the measure
  // for the report.
  const std::string served = std::to_string(server.requests("/fast"));
  EXPECT_EQ(reportValue(o.out, "Requests total:"), served) << o.out;
  EXPECT_EQ(reportValue(o.out, "Ok 2xx requests:"), served);
  EXPECT_EQ(reportValue(o.out, "Network failed:"), "0");
  EXPECT_EQ(reportValue(o.out, "Step failed:"), "0");
}

TEST_F(Run, TheFastPathsSwitchSendsEveryRequestTheGeneralWay) {
  server.handle("/fast", makeReply(200, "<html><body>hi</body></html>"));
  std::vector<E> entries(10, E{.url = server.url("/fast")});
  auto file = dir.write("s.har", scenario(entries));
  // Scratch::run hands this process's environment to the child, so setting the variable here
  // reaches both runs. It is cleared before the first check, since a failed ASSERT leaves the test
  // at once and would pass the setting on to later tests.
  setenv("KESTRUN_FAST_PATHS", "off", 1);
  Outcome o = dir.run({"-sc", file, "-vu", "20", "-t", "1", "-json", dir.path("s.json")});
  Outcome debug = dir.run({"-sc", file, "-dbg"});
  unsetenv("KESTRUN_FAST_PATHS");
  EXPECT_EQ(o.status, 0) << o.err;
  const auto summary = kestrun::results::readSummary(kestrun::e2e::slurp(dir.path("s.json")));
  ASSERT_TRUE(summary.ok());
  const auto& counts = summary.value().diagnostics;
  const std::uint64_t requests = summary.value().totals.requests;
  EXPECT_GT(requests, 0u);
  EXPECT_EQ(reportValue(o.out, "Ok 2xx requests:"), std::to_string(requests));
  for (const char* fast : {"naps", "turn_reads_found", "turn_reads_missed", "sent_at_once"})
    EXPECT_EQ(counts.at(fast), 0u) << fast;
  EXPECT_EQ(counts.at("transient_heads"), requests);
  EXPECT_EQ(counts.at("general_parser"), requests);
  // With the switch in the environment, the debug run ends with what the paths did.
  auto l = lines(debug.out);
  // The version, ten steps and the closing line about the paths: 12 lines. The ten requests of the
  // single pass are the two counts of 10 in that last line.
  ASSERT_EQ(l.size(), 12u) << debug.out;
  EXPECT_EQ(l.back(),
            "fast paths: naps=0 turn_reads_found=0 turn_reads_missed=0 sent_at_once=0 "
            "transient_heads=10 general_parser=10");
}

// A scenario without steps leaves nothing to report, and even with -pdf no file is made.
TEST_F(Run, ARunWithoutRequestsPrintsNoResult) {
  auto file = dir.write("s.har", scenario({}));
  fs::create_directory(dir.path("work"));
  Outcome o =
      dir.run({"-sc", file, "-vu", "2", "-pdf"}, std::chrono::milliseconds(0), dir.path("work"));
  EXPECT_EQ(o.out, "no result\n");
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(fs::is_empty(dir.path("work")));
}

TEST_F(Run, PdfReportInTheWorkingFolder) {
  auto file = dir.write("s.har", scenario({{.url = server.url("/page"), .marker = "../home"},
                                           {.url = server.url("/api"), .status = 201}}));
  fs::path work = dir.path("work");
  fs::create_directory(work);
  Outcome o = dir.run({"-sc", file, "-vu", "3", "-pdf"}, std::chrono::milliseconds(0), work);
  EXPECT_EQ(o.status, 0);
  EXPECT_THAT(o.out, ::testing::Not(HasSubstr("Can`t")));
  // A default-constructed directory iterator marks the end, so {} makes the vector take in the
  // whole folder.
  std::vector<fs::path> files(fs::directory_iterator(work), {});
  EXPECT_EQ(files, std::vector<fs::path>{work / "report.pdf"});  // charts placed and removed
  // Without -detail: the results page, then one page of the two charts, nothing else.
  const std::string pdf = (work / "report.pdf").string();
  // If pdfinfo cannot be run, the shell's output is empty and this check fails.
  EXPECT_THAT(kestrun::e2e::shellOutput("pdfinfo '" + pdf + "'"),
              ::testing::ContainsRegex("Pages: +2\n"));
  EXPECT_THAT(kestrun::e2e::shellOutput("pdftotext '" + pdf + "' -"),
              ::testing::Not(HasSubstr("Steps:")));

  // Removed while the folder can still be written to. A read-only folder stops files from being
  // created, not an existing one from being overwritten, so an old report would spoil the case
  // below.
  fs::remove(work / "report.pdf");
  kestrun::testkit::ReadOnlyDir readOnly(work);
  // Permission bits do not hold back every user, root for one; the rest of the test would then
  // have nothing to show.
  if (!readOnly.effective()) GTEST_SKIP() << "this user can write into any folder";
  o = dir.run({"-sc", file, "-vu", "3", "-pdf"}, std::chrono::milliseconds(0), work);
  // A report that cannot be saved does not fail the run: the console report is still printed in
  // full, the message comes after it as the last line, and the status stays 0.
  EXPECT_EQ(o.status, 0);
  EXPECT_THAT(o.out, HasSubstr("\nTotal time: "));
  EXPECT_TRUE(std::regex_search(o.out, std::regex("\nCan`t save pdf report.pdf: [^\n]+\n$")))
      << o.out;
}

}  // namespace
