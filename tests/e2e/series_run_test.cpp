// Whole-program runs with the results over time: a server that stalls in the middle of a run
// shows in the right intervals of the JSON series.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "e2e/har_text.h"
#include "e2e/run_binary.h"
#include "results/summary.h"
#include "support/pause_route.h"
#include "support/test_server.h"

namespace {
using kestrun::e2e::Outcome;
using kestrun::e2e::Scratch;
namespace results = kestrun::results;

// One 30 s run of 4 users (about 100 requests a second, so that the held ones reach the
// interval's p99) against a server that holds every request from 10 s to 13 s after
// the first, shared by the tests of the suite.
class Stall : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = std::make_unique<kestrun::testkit::TestServer>();
    kestrun::testkit::addPauseRoute(*server, "/p",
                                    {.answer = std::chrono::milliseconds(40),
                                     .at = std::chrono::milliseconds(10'000),
                                     .length = std::chrono::milliseconds(3'000)});
    dir = std::make_unique<Scratch>();
    const auto file = dir->write(
        "s.har", kestrun::e2e::harText(R"({"title":"stall"})", {{.url = server->url("/p")}}));
    outcome = dir->run(
        {"-sc", file.string(), "-vu", "4", "-t", "30", "-json", dir->path("r.json").string()});
    auto s = results::readSummary(kestrun::e2e::slurp(dir->path("r.json")));
    if (s) summary = std::move(*s);
  }
  static void TearDownTestSuite() {
    dir.reset();
    server.reset();
  }
  static inline std::unique_ptr<kestrun::testkit::TestServer> server;
  static inline std::unique_ptr<Scratch> dir;
  static inline Outcome outcome;
  static inline results::Summary summary;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

TEST_F(Stall, TheSeriesShowsTheStallInItsIntervals) {
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  ASSERT_TRUE(summary.timeline);
  const results::TimeSeries& t = *summary.timeline;
  ASSERT_GE(t.size(), 30u);
  EXPECT_EQ(t.intervalMs, 1000);
  EXPECT_EQ(t.originUnixMs, summary.startUnixMs);

  std::uint64_t requests = 0, bytes = 0, ended = 0;
  std::vector<double> rates, p99s;
  for (std::size_t i = 0; i < t.size(); ++i) {
    requests += t.intervals[i].requests;
    ended += t.intervals[i].passesEnded;
    bytes += t.samples[i].bytesRead;
    if (i < 9 || (i > 14 && i < 29)) {
      rates.push_back(t.intervals[i].requests);
      p99s.push_back(results::seriesQuantileUs(t.intervals[i].latency, 0.99));
    }
  }
  // The series adds up to the run's totals.
  EXPECT_EQ(requests, summary.totals.requests);
  EXPECT_EQ(ended, summary.totals.passes);
  EXPECT_EQ(bytes, summary.totals.bytesRead);
  EXPECT_EQ(t.steps.at(0).at(5).requests, t.intervals[5].requests);

  // Every user is held from 10 s to 13 s: nothing ends in the 12th second, and the 11th
  // only in its first moments; the held requests end after the stall, three seconds long.
  const double usual = median(rates);
  ASSERT_GT(usual, 50);
  EXPECT_LT(t.intervals[10].requests, usual / 2);
  EXPECT_EQ(t.intervals[11].requests, 0u);
  EXPECT_EQ(t.intervals[12].requests, 0u);
  double stallP99 = 0;
  for (std::size_t i = 12; i <= 14; ++i)
    stallP99 = std::max(stallP99, results::seriesQuantileUs(t.intervals[i].latency, 0.99));
  EXPECT_GT(stallP99, 2'000'000);
  EXPECT_LT(median(p99s), 100'000);
  for (std::size_t i = 2; i < 29; ++i) EXPECT_EQ(t.samples[i].users, 4) << i;
}

}  // namespace
