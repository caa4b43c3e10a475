// The verdicts as JUnit XML and the per-step detail table, from one summary.
#include <gtest/gtest.h>

#include <string>

#include "report/detail.h"
#include "report/junit.h"
#include "results/results_fixture.h"

namespace kestrun::report {
namespace {

// Counts the places where what occurs in s; the search resumes one character after the last match,
// so overlapping matches count too.
std::size_t count(const std::string& s, const std::string& what) {
  std::size_t n = 0;
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// Two thresholds (one failed) and two steps (the second with 500s and refused connections).
TEST(JUnit, FailedThresholdsAndStepsAreFailuresWithWhatFailed) {
  // The host name holds angle brackets, which must come out escaped in the attribute. Two
  // thresholds and two steps make the 4 tests, with one failure in each pair.
  const std::string xml = junitText(results::testkit::sampleSummary(), "host<1>");
  EXPECT_NE(xml.find("<testsuites name=\"kestrun: Shop &quot;demo&quot; — ünïcode\" tests=\"4\" "
                     "failures=\"2\" errors=\"0\" time=\"2.000\">"),
            std::string::npos)
      << xml;
  // The space after the element's name limits the match to opening tags with attributes, leaving
  // closing tags out.
  EXPECT_EQ(count(xml, "<testcase "), 4u);
  EXPECT_EQ(count(xml, "<failure "), 2u);
  EXPECT_EQ(count(xml, "hostname=\"host&lt;1&gt;\""), 2u);
  EXPECT_NE(xml.find("<testcase name=\"p95&lt;500\" classname=\"kestrun.thresholds\" "
                     "time=\"0.000\"/>"),
            std::string::npos);
  // The step's failure names its causes and the statuses it was not recorded with.
  const auto slow = xml.find("<testcase name=\"2 POST /slow\"");
  ASSERT_NE(slow, std::string::npos) << xml;
  // Cuts the text down to this one test case, so a cause listed under another cannot satisfy the
  // checks below. The search for the closing tag starts at slow because an earlier failed case has
  // one too.
  const std::string step = xml.substr(slow, xml.find("</testcase>", slow) - slow);
  EXPECT_NE(step.find("connection refused: 2\n"), std::string::npos) << step;
  EXPECT_NE(step.find("status 500: 2\n"), std::string::npos) << step;
  EXPECT_EQ(step.find("status 201"), std::string::npos) << step;  // as recorded
}

TEST(Detail, PathsLoseSchemeAndHostAndLongOnesTheirMiddle) {
  struct Case {
    const char* url;
    std::size_t width;
    const char* path;
  } cases[] = {
      {"http://127.0.0.1:8080/a/b?c=d", 32, "/a/b?c=d"},
      {"https://example.test", 32, "/"},
      {"/relative", 32, "/relative"},
      {"http://h/0123456789abcdef", 10, "/012...def"},
      {"http://h/a\x1b[2J", 32, "/a%1B[2J"},  // no terminal control reaches the screen
  };
  for (const Case& c : cases) EXPECT_EQ(shortPath(c.url, c.width), c.path) << c.url;
}

TEST(Detail, OneRowPerStepThenTheCausesAndStatuses) {
  const std::string text = detailText(results::testkit::sampleSummary());
  // The padding is part of the searched text, so these lines also fix the column layout: the
  // number is right-aligned and the method filled up with spaces.
  const auto page = text.find("   1 GET     /page");
  const auto slow = text.find("   2 POST    /slow");
  const auto all = text.find("all steps");
  ASSERT_NE(page, std::string::npos) << text;
  ASSERT_NE(slow, std::string::npos) << text;
  // Positions in the text stand for the order of the rows, which follows the order of the steps.
  EXPECT_LT(page, slow);
  EXPECT_LT(slow, all);
  const auto causes = text.find("Failure causes and other statuses:");
  ASSERT_NE(causes, std::string::npos) << text;
  // The searches start at the heading, so nothing in the table above it can match. The 201 is
  // listed although it is the recorded status, unlike in the JUnit text, which leaves it out.
  EXPECT_NE(text.find("   2 status 201 (as recorded)", causes), std::string::npos) << text;
  EXPECT_NE(text.find("   2 status 500 (not recorded)", causes), std::string::npos) << text;
  EXPECT_NE(text.find("   2 connection refused", causes), std::string::npos) << text;
}

}  // namespace
}  // namespace kestrun::report
