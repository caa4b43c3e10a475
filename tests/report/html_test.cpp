// The HTML report as text: a function of the summary (so a merge's page is the page of its
// JSON), its texts escaped, and the axis marks of its charts.
#include "report/html.h"

#include <gtest/gtest.h>

#include "report/svg_chart.h"
#include "results/merge.h"
#include "results/results_fixture.h"

namespace kestrun::report {
namespace {

// A sample summary posing as shard index of two, with a timeline of three intervals. The index
// goes into the request counts, so the two shards differ and their sums can be told apart.
results::Summary withTimeline(std::int64_t index) {
  results::Summary s = results::testkit::sampleSummary();
  s.shard = results::ShardInfo{.index = index, .count = 2, .label = {}};
  results::TimeSeries t;
  t.originUnixMs = s.startUnixMs;
  t.steps.resize(2);
  t.resize(3);
  for (std::size_t i = 0; i < 3; ++i) {
    // Shard 0 gets 10, 20 and 30 requests, shard 1 gets 11, 21 and 31.
    t.intervals[i].requests = static_cast<std::uint32_t>(10 * (i + 1) + index);
    // The requests of an interval all land in one latency bucket, so the bucket's count agrees
    // with the interval's requests.
    t.intervals[i].latency[results::seriesBucket(1000 * static_cast<std::int64_t>(i + 1))] =
        t.intervals[i].requests;
    t.samples[i].users = 5;
  }
  s.timeline = t;
  return s;
}

TEST(HtmlReport, TheMergesPageIsThePageOfItsJson) {
  auto merged = results::mergeShards({{"a", withTimeline(0)}, {"b", withTimeline(1)}}, false);
  ASSERT_TRUE(merged) << merged.error().text;
  // Writes the merged summary as JSON and reads it back. A figure the page shows but the JSON
  // loses would make the two pages differ.
  auto back = results::readSummary(results::writeSummary(*merged));
  ASSERT_TRUE(back) << back.error().text;
  const std::string page = htmlReport(*merged);
  EXPECT_EQ(page, htmlReport(*back));
  EXPECT_NE(page.find("id=\"fig-merged\">2 of 2 shards<"), std::string::npos);
  EXPECT_NE(page.find("<polyline"), std::string::npos);
  // Interval 1 of both shards: 20 and 21 requests.
  EXPECT_NE(page.find("<title>1 s\nrequests: 41 /s"), std::string::npos);
}

TEST(HtmlReport, TextsFromTheScenarioAreEscaped) {
  results::Summary s = results::testkit::sampleSummary();
  // Three places where raw text would break the markup: the title closes its element, the URL
  // opens a tag, and the marker's quote ends an attribute.
  s.settings.title = "</title><script>alert(1)</script>";
  s.steps[0].url = "http://127.0.0.1/a?<img src=x onerror=alert(1)>";
  s.steps[0].marker = "\"><b>";
  const std::string page = htmlReport(s);
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_EQ(page.find("\"><b>"), std::string::npos);
  // The escaped form has to be present, so dropping the title altogether would not pass.
  EXPECT_NE(page.find("&lt;/title&gt;&lt;script&gt;"), std::string::npos);
  // Without a series the page says so instead of drawing empty charts.
  EXPECT_NE(page.find("No results over time"), std::string::npos);
  EXPECT_EQ(page.find("<polyline"), std::string::npos);
}

TEST(SvgChart, TicksAreRoundAndReachTheHighestValue) {
  struct Case {
    double highest;
    std::vector<double> ticks;
  };
  // The steps are 1, 2 or 5 times a power of ten, and the last tick is the first multiple that
  // reaches the highest value: 7.3 with step 2 ends at 8, and 180 with step 50 at 200. A highest
  // value of 0 still gets a tick at 1, so the axis has a length.
  const Case cases[] = {
      {0, {0, 1}},
      {4, {0, 1, 2, 3, 4}},
      {7.3, {0, 2, 4, 6, 8}},
      {180, {0, 50, 100, 150, 200}},
      {0.03, {0, 0.01, 0.02, 0.03}},
  };
  for (const auto& c : cases) {
    const auto t = svg::niceTicks(c.highest, 5);
    // ASSERT, because the loop below indexes both lists by the same i.
    ASSERT_EQ(t.size(), c.ticks.size()) << c.highest;
    // Multiples of 0.01 are not exact in binary, hence the small tolerance.
    for (std::size_t i = 0; i < t.size(); ++i) EXPECT_NEAR(t[i], c.ticks[i], 1e-12) << c.highest;
  }
}

}  // namespace
}  // namespace kestrun::report
