/*
 * Checks the way from passes to the printed report. The aggregate tests fold hand-made passes into
 * a summary with summaryOf and compare the strings that report::aggregate derives from it. The
 * others run PrintResults or the chart helpers in temporary folders and look at what is left on
 * disk. Times go in as nanoseconds and come out as whole milliseconds, cut rather than rounded.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "report/chart_folder.h"
#include "report/report.h"
#include "report_fixtures.h"
#include "support/temp_dir.h"

namespace {
using namespace kestrun;
using results::ScenarioResult;
using testkit::summaryOf;

// One pass with its request count and its response time in nanoseconds; the tests set further
// counters where they need them.
ScenarioResult pass(std::uint64_t requests, std::int64_t responseTime) {
  ScenarioResult r;
  r.Requests = requests;
  r.ResponseTime = responseTime;
  return r;
}

report::ScenarioOutput aggregateOf(results::Summary summary) {
  scenario::EX ex;
  auto out = report::aggregate(ex, 5, summary);
  // A missing result fails the test here, and the empty output returned below keeps the caller
  // from reading an absent value.
  EXPECT_TRUE(out.has_value());
  return out.value_or(report::ScenarioOutput{});
}

TEST(Aggregate, CopiesTotalsAndScenarioFacts) {
  // In both passes success, bad and network failures add up to the requests: 6 + 3 + 1 = 10 and 2
  // + 1 + 3 = 6. The totals expected below are the sums over the two.
  ScenarioResult a = pass(10, 0), b = pass(6, 0);
  a.Success = 6, a.BadFailed = 3, a.NetworkFailed = 1, a.StepOk = 6, a.StepBad = 4;
  b.Success = 2, b.BadFailed = 1, b.NetworkFailed = 3, b.StepOk = 2, b.StepBad = 4;
  scenario::EX ex;
  ex.Title = "Shop";
  ex.Author = "Jane";
  ex.Organization = "ACME";
  auto o = report::aggregate(ex, -3, summaryOf({a, b})).value();
  EXPECT_EQ(o.title, "Shop");
  EXPECT_EQ(o.author, "Jane");
  EXPECT_EQ(o.organization, "ACME");
  // The number of users is handed through as text, even a negative one.
  EXPECT_EQ(o.vusers, "-3");
  EXPECT_EQ(o.requests, "16");
  EXPECT_EQ(o.success, "8");
  EXPECT_EQ(o.badFailed, "4");
  EXPECT_EQ(o.networkFailed, "4");
  EXPECT_EQ(o.stepOk, "8");
  EXPECT_EQ(o.stepBad, "8");
  EXPECT_TRUE(o.markers.empty());
}

TEST(Aggregate, AveragesTruncateToWholeMilliseconds) {
  // Three requests, one lost in transport, two answered in 2 ms and 3 ms.
  ScenarioResult a = pass(3, 5'000'000);
  a.NetworkFailed = 1;
  // ResponsePut is the count that ResponseTimePost is divided by: over the three passes 2 + 1
  // answers took 5 + 4 ms, which gives 3.
  a.ResponsePut = 2;
  a.ResponseTimePost = 5'000'000;
  a.ResponseHtml = 1;
  // One nanosecond short of 3 ms must print as 2, which rounding would turn into 3.
  a.ResponseTimeHtml = 2'999'999;
  a.ResponseBinary = 1;
  a.ResponseTimeBinary = 2'000'001;
  a.Markers = {{"login", 1'999'999}};
  ScenarioResult b = pass(1, 4'000'000);
  b.ResponsePut = 1;
  b.ResponseTimePost = 4'000'000;
  b.Markers = {{"login", 1'999'999}};
  // A pass whose one request was lost adds no time, yet it counts as a pass and for its markers.
  ScenarioResult c = pass(1, 0);
  c.NetworkFailed = 1;
  c.Markers = {{"login", 1'999'999}, {"pay", 7'000'000}};

  auto o = aggregateOf(summaryOf({a, b, c}));
  EXPECT_EQ(o.responseTimeAvrg, "3");     // 9 ms over 3 answered requests
  EXPECT_EQ(o.scenarioTimeAvrg, "3");     // 9 ms over 3 passes
  EXPECT_EQ(o.responseTimeGetAvrg, "0");  // every request had a body
  EXPECT_EQ(o.responseTimePostAvrg, "3");
  EXPECT_EQ(o.responseTimeHtmlAvrg, "2");
  EXPECT_EQ(o.responseTimeBinaryAvrg, "2");
  // 5,999,997 ns truncate to 5 ms before the division by 3.
  EXPECT_EQ(o.markers, (std::map<std::string, std::string>{{"login", "1"}, {"pay", "7"}}));

  EXPECT_EQ(aggregateOf(summaryOf({a})).responseTimeAvrg, "2");  // 5 ms / 2
  // 3 ms and 4 ms over two passes make 3.5, cut to 3. The divisor is the passes, not the four
  // requests.
  EXPECT_EQ(aggregateOf(summaryOf({pass(2, 3'000'000), pass(2, 4'000'000)})).scenarioTimeAvrg, "3");
}

TEST(Aggregate, EveryRequestLostInTransportAveragesZero) {
  ScenarioResult a = pass(4, 0);
  // No answered request remains (4 - 4), so the average would divide by zero; it has to print 0
  // instead.
  a.NetworkFailed = 4;
  a.StepBad = 4;
  auto o = aggregateOf(summaryOf({a}));
  EXPECT_EQ(o.responseTimeAvrg, "0");
  EXPECT_EQ(o.scenarioTimeAvrg, "0");
  EXPECT_EQ(o.networkFailed, "4");
}

TEST(Aggregate, RatesPerSecondOfElapsedTime) {
  ScenarioResult a = pass(10, 0);
  a.Success = 10;
  // The ull suffix matters, as 10 << 30 does not fit in a 32-bit int.
  const std::uint64_t tenGiB = 10ull << 30;
  struct Case {
    double elapsed;
    std::uint64_t bytesRead, bytesWritten;
    const char *success, *read, *write;
  } cases[] = {
      {4, 1000, 999, "2", "250", "249"},
      {0.5, 1, 0, "20", "2", "0"},             // under a second the rate exceeds the count
      {2, tenGiB, 3, "5", "5368709120", "1"},  // past 32 bits
      {0, 5, 5, "0", "0", "0"},                // no measurable time: no rate
  };
  for (const Case& c : cases) {
    auto o = aggregateOf(summaryOf({a}, c.elapsed, c.bytesRead, c.bytesWritten));
    EXPECT_EQ(o.successrate, c.success) << c.elapsed;
    EXPECT_EQ(o.readthroughput, c.read) << c.elapsed;
    EXPECT_EQ(o.writethroughput, c.write) << c.elapsed;
    // The elapsed time stays a double and is passed on unchanged, so an exact comparison holds.
    EXPECT_EQ(o.elapsed, c.elapsed);
  }
}

TEST(PrintResults, NoRequestPrintsOnlyNoResultAndWritesNothing) {
  testkit::TempDir dir;
  scenario::EX ex;
  // Two passes were made but neither sent a request, and it is the requests that decide whether
  // there is a result.
  auto data = summaryOf({pass(0, 0), pass(0, 0)});
  testkit::Captured out;
  report::PrintResults(out.file(), {ex, 2, data, true}, {dir.path()});
  EXPECT_EQ(out.text(), "no result\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(ChartFileNames, SafeDistinctNamesInsideTheFolder) {
  std::string longName(300, 'x');
  // The names returned stand in the order of the markers. scenario.png counts as taken from the
  // start, so a marker called scenario gets scenario-2, and a later marker of that very name moves
  // on to scenario-2-2. Slash, question mark and tab become underscores, which makes a/b, a_b and
  // a?b collide and take the endings none, -2 and -3. An empty name becomes marker, and 300
  // letters are cut to 200 before .png.
  std::vector<std::string> markers = {"login",     "scenario", "../x",       "/etc/passwd", "",
                                      longName,    "...",      "a/b",        "a_b",         "a?b",
                                      "tab\there", "marker",   "scenario-2", "caf\xC3\xA9"};
  std::vector<std::string> expected = {
      "login.png",        "scenario-2.png", ".._x.png",
      "_etc_passwd.png",  "marker.png",     std::string(200, 'x') + ".png",
      "....png",          "a_b.png",        "a_b-2.png",
      "a_b-3.png",        "tab_here.png",   "marker-2.png",
      "scenario-2-2.png", "caf\xC3\xA9.png"};
  EXPECT_EQ(report::chartFileNames(markers), expected);
}

// The charts are drawn in a private folder of the temporary one (or of the working folder
// when the temporary one takes none), removed afterwards; files of the user's named like the
// charts are left as they were.
TEST(PrintResults, ChartsNeverTouchTheUsersFiles) {
  testkit::TempDir root;
  const std::filesystem::path work = root.path() / "work", temp = root.path() / "tmp";
  std::filesystem::create_directory(work);
  std::filesystem::create_directory(temp);
  ScenarioResult r = pass(2, 5'000'000);
  r.Success = 2;
  r.Markers["home"] = 3'000'000;
  auto data = summaryOf({r, r, r});
  scenario::EX ex;
  const char* savedTmp = std::getenv("TMPDIR");
  // The second round points TMPDIR at a folder that does not exist, which forces the fallback to
  // the working folder.
  for (const std::filesystem::path& tmpdir : {temp, root.path() / "missing"}) {
    SCOPED_TRACE(tmpdir);
    // The user's files hold their own names as content, so a chart written over one of them would
    // show below.
    for (const char* name : {"scenario.png", "home.png"}) testkit::writeAll(work / name, name);
    setenv("TMPDIR", tmpdir.c_str(), 1);
    testkit::Captured out;
    report::PrintResults(out.file(), {ex, 1, data, true}, {work});
    EXPECT_EQ(out.text().find("Can`t"), std::string::npos) << out.text();
    for (const char* name : {"scenario.png", "home.png"})
      EXPECT_EQ(testkit::readAll(work / name), name);
    std::vector<std::string> inWork;
    for (const auto& e : std::filesystem::directory_iterator(work))
      inWork.push_back(e.path().filename());
    // A directory is listed in no fixed order, so the names are sorted before the comparison.
    std::sort(inWork.begin(), inWork.end());
    EXPECT_EQ(inWork, (std::vector<std::string>{"home.png", "report.pdf", "scenario.png"}));
    EXPECT_TRUE(std::filesystem::is_empty(temp));
  }
  if (savedTmp) {
    setenv("TMPDIR", savedTmp, 1);
  } else {
    unsetenv("TMPDIR");
  }
}

TEST(ChartFolder, AnExitInTheMiddleRemovesIt) {
  auto folder = report::ChartFolder::make(".");
  ASSERT_TRUE(folder.ok()) << folder.error().text;
  // A copy of the path, needed after the folder is gone.
  const std::filesystem::path path = (*folder)->path();
  // With a file inside, the removal has to cope with a folder that is not empty.
  testkit::writeAll(path / "scenario.png", "x");
  // Takes no argument: the module itself keeps track of the folder to remove, so an exit path can
  // call it without holding the object.
  report::removeChartFolder();
  EXPECT_FALSE(std::filesystem::exists(path));
  folder = report::ChartFolder::make(".");  // the first one's end finds nothing to remove
}

TEST(PrintResults, HostileMarkerNamesStayInTheWorkingFolder) {
  testkit::TempDir root;
  std::filesystem::path work = root.path() / "work";
  std::filesystem::create_directory(work);
  std::vector<ScenarioResult> passes;
  for (int i = 0; i < 6; ++i) {
    // The response times vary from pass to pass: i * 7 % 5 runs 0, 2, 4, 1, 3, 0, which gives 10,
    // 12, 14, 11, 13 and 10 ms.
    ScenarioResult r = pass(2, (10 + i * 7 % 5) * 1'000'000);
    r.Success = 2;
    for (const char* name : {"../x", "/etc/passwd", "", "...", "scenario"})
      r.Markers[name] = (i + 1) * 1'000'000;
    // This marker falls from 6 ms to 1 ms while the others rise, and its name is longer than a
    // chart's file name may be.
    r.Markers[std::string(300, 'm')] = (6 - i) * 1'000'000;
    passes.push_back(r);
  }
  auto data = summaryOf(passes);
  scenario::EX ex;
  testkit::Captured out;
  report::PrintResults(out.file(), {ex, 1, data, true}, {work});

  EXPECT_EQ(out.text().find("Can`t"), std::string::npos) << out.text();
  std::vector<std::string> inRoot, inWork;
  for (const auto& e : std::filesystem::directory_iterator(root.path()))
    inRoot.push_back(e.path().filename());
  for (const auto& e : std::filesystem::directory_iterator(work))
    inWork.push_back(e.path().filename());
  // A chart named after "../x" and written as it stands would turn up here, beside the working
  // folder.
  EXPECT_EQ(inRoot, std::vector<std::string>{"work"});
  EXPECT_EQ(inWork, std::vector<std::string>{"report.pdf"});  // every chart placed and removed

  // Seven charts: the scenario and six markers, none lost to another's file name.
  std::string cmd = "pdfimages -list '" + (work / "report.pdf").string() + "' | tail -n +3 | wc -l";
  // pdfimages prints two heading lines, so counting from the third gives one line for each image.
  // The tool has to be installed; without it the count is 0 and the last check fails.
  std::FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  int images = 0;
  EXPECT_EQ(std::fscanf(p, "%d", &images), 1);
  pclose(p);
  EXPECT_EQ(images, 7);
}

}  // namespace
