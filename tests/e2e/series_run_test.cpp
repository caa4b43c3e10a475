// Whole-program runs with the results over time: a server that stalls in the middle of a run
// shows in the right intervals of the JSON series.
#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/chromium.h"
#include "e2e/har_text.h"
#include "e2e/run_binary.h"
#include "report/html.h"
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
    outcome = dir->run({"-sc", file.string(), "-vu", "4", "-t", "30", "-json",
                        dir->path("r.json").string(), "-html", dir->path("r.html").string()});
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

// The texts of the hover titles of one chart of the page, in order.
std::vector<std::string> hoverTitles(const std::string& dom, const std::string& chart) {
  std::vector<std::string> out;
  const auto begin = dom.find("id=\"" + chart + "\"");
  const auto end = dom.find("</figure>", begin);
  if (begin == std::string::npos || end == std::string::npos) return out;
  for (auto at = dom.find("<rect class=\"hover\"", begin); at < end;
       at = dom.find("<rect class=\"hover\"", at + 1)) {
    const auto open = dom.find("<title>", at) + 7;
    out.push_back(dom.substr(open, dom.find("</title>", open) - open));
  }
  return out;
}

// The number after "NAME: " in a hover title; NaN when there is none.
double valueIn(const std::string& title, const std::string& name) {
  const auto at = title.find("\n" + name + ": ");
  if (at == std::string::npos) return NAN;
  return std::strtod(title.c_str() + at + name.size() + 3, nullptr);
}

TEST_F(Stall, ThePageInChromiumHasTheJsonsFiguresAndTheStall) {
  if (kestrun::e2e::chromiumBinary() == nullptr) GTEST_SKIP() << "no /usr/bin/chromium";
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  const auto run = kestrun::e2e::openInChromium(*dir, dir->path("r.html"), {"--dump-dom"});
  ASSERT_EQ(run.outcome.status, 0) << run.outcome.err;
  const std::string& dom = run.outcome.out;

  // The report's figures as the JSON gives them.
  std::map<std::string, std::string> figures;
  const std::regex figure("id=\"fig-([a-z0-9_]+)\">([^<]*)<");
  for (std::sregex_iterator it(dom.begin(), dom.end(), figure), end; it != end; ++it)
    figures[(*it)[1]] = (*it)[2];
  const auto& t = summary.totals;
  const auto f = results::reportFigures(t, summary.elapsedSeconds);
  const std::map<std::string, double> expected = {
      {"requests", t.requests},
      {"network_failed", t.networkFailed},
      {"ok_2xx", t.success},
      {"step_failed", t.stepBad},
      {"step_ok", t.stepOk},
      {"success_rate_per_s", f.successRate},
      {"read_bytes_per_s", f.readThroughput},
      {"response_time_avg_ms", f.responseTimeAvgMs},
      {"p50_ms", summary.whole.percentile(50) / 1000.0},
      {"p99_ms", summary.whole.percentile(99) / 1000.0},
      {"max_ms", summary.whole.max() / 1000.0},
  };
  for (const auto& [id, value] : expected) {
    ASSERT_TRUE(figures.contains(id)) << id;
    EXPECT_NEAR(std::strtod(figures[id].c_str(), nullptr), value, 0.0005) << id;
  }
  EXPECT_EQ(figures["interrupted"], "no");

  // Every chart drawn, and the stall where the JSON has it.
  for (const char* chart : {"chart-rate", "chart-latency", "chart-users"}) {
    const auto at = dom.find(std::string("id=\"") + chart + "\"");
    ASSERT_NE(at, std::string::npos) << chart;
    EXPECT_LT(dom.find("<polyline", at), dom.find("</figure>", at)) << chart;
  }
  EXPECT_NE(dom.find("<rect class=\"bar\"", dom.find("id=\"chart-distribution\"")),
            std::string::npos);
  const auto rate = hoverTitles(dom, "chart-rate");
  const auto latency = hoverTitles(dom, "chart-latency");
  ASSERT_EQ(rate.size(), summary.timeline->size());
  ASSERT_EQ(latency.size(), rate.size());
  for (std::size_t i = 0; i < rate.size(); ++i)
    EXPECT_EQ(valueIn(rate[i], "requests"), summary.timeline->intervals[i].requests) << rate[i];
  EXPECT_EQ(valueIn(rate[11], "requests"), 0);
  EXPECT_GT(std::max({valueIn(latency[12], "p99"), valueIn(latency[13], "p99"),
                      valueIn(latency[14], "p99")}),
            2000);
  EXPECT_LT(valueIn(latency[5], "p99"), 100);

  // Nothing in the page loads anything, and the browser asked for nothing but its own
  // services.
  for (const char* load : {" src=", " href=", "url(", "@import"})
    EXPECT_EQ(dom.find(load), std::string::npos) << load;
  for (const std::string& asked : run.asked)
    EXPECT_TRUE(kestrun::e2e::browserService(asked)) << asked;
}

// Pixels of about `rgb` in the image.
std::size_t pixelsOf(cairo_surface_t* image, std::uint32_t rgb) {
  const int w = cairo_image_surface_get_width(image), h = cairo_image_surface_get_height(image);
  const int stride = cairo_image_surface_get_stride(image);
  const unsigned char* data = cairo_image_surface_get_data(image);
  std::size_t n = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::uint32_t p = *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4);
      bool near = true;
      for (int shift : {0, 8, 16})
        near = near && std::abs(static_cast<int>((p >> shift) & 0xff) -
                                static_cast<int>((rgb >> shift) & 0xff)) <= 24;
      n += near;
    }
  return n;
}

TEST_F(Stall, TheScreenshotShowsEveryChartDrawn) {
  if (kestrun::e2e::chromiumBinary() == nullptr) GTEST_SKIP() << "no /usr/bin/chromium";
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  const auto png = dir->path("shot.png");
  const auto run = kestrun::e2e::openInChromium(
      *dir, dir->path("r.html"), {"--screenshot=" + png.string(), "--window-size=1366,2400"});
  ASSERT_EQ(run.outcome.status, 0) << run.outcome.err;
  cairo_surface_t* image = cairo_image_surface_create_from_png(png.c_str());
  ASSERT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS);
  // Each chart's first colour: requests, p99, users, the distribution's bars.
  for (std::uint32_t rgb : {0x1f6febu, 0x9467bdu, 0x17becfu, 0x8c564bu})
    EXPECT_GT(pixelsOf(image, rgb), 200u) << std::hex << rgb;
  cairo_surface_destroy(image);
  for (const std::string& asked : run.asked)
    EXPECT_TRUE(kestrun::e2e::browserService(asked)) << asked;
}

// Four shards and one process of a run whose passes are far shorter than its fade-in, all
// starting at one -start-at: each shard ends its fade-in when its own first pass ends, as the
// one process does, so together they make its requests; the merge adds their intervals.
TEST(ShardedSeries, ShortPassesRampAsInOneProcessAndTheIntervalsAddUp) {
  kestrun::testkit::TestServer server;
  auto page = kestrun::testkit::makeReply(200, "<p>hi</p>");
  page.delay = std::chrono::milliseconds(20);
  server.handle("/page", page);
  Scratch out;
  const auto file = out.write(
      "s.har", kestrun::e2e::harText(R"({"title":"ramp"})", {{.url = server.url("/page")}}));
  const auto start = std::chrono::system_clock::now() + std::chrono::seconds(2);
  const std::string at =
      std::to_string(std::chrono::duration<double>(start.time_since_epoch()).count());
  const std::vector<std::string> common{"-sc", file.string(), "-vu", "8",         "-t",
                                        "5",   "-fi",         "2",   "-start-at", at};
  std::vector<Scratch> dirs(5);
  std::vector<Outcome> outcomes(5);
  std::vector<std::thread> runs;
  for (std::size_t i = 0; i < 5; ++i)
    runs.emplace_back([&, i] {
      std::vector<std::string> args = common;
      const std::string name = i < 4 ? "shard-" + std::to_string(i) + ".json" : "one.json";
      args.insert(args.end(), {"-json", out.path(name).string()});
      if (i < 4) args.insert(args.end(), {"-shard", std::to_string(i) + "/4"});
      outcomes[i] = dirs[i].run(args);
    });
  for (auto& t : runs) t.join();
  for (const Outcome& o : outcomes) ASSERT_EQ(o.status, 0) << o.out << o.err;
  Outcome merged = out.run({"-merge", out.path("shard-*.json").string(), "-json",
                            out.path("m.json").string(), "-html", out.path("m.html").string()});
  ASSERT_EQ(merged.status, 0) << merged.err;

  auto read = [&](const std::string& name) {
    auto s = results::readSummary(kestrun::e2e::slurp(out.path(name)));
    EXPECT_TRUE(s) << name;
    return s ? *s : results::Summary{};
  };
  const results::Summary m = read("m.json"), one = read("one.json");
  ASSERT_TRUE(m.timeline && one.timeline);
  EXPECT_NEAR(static_cast<double>(m.totals.requests), static_cast<double>(one.totals.requests),
              0.05 * static_cast<double>(one.totals.requests));

  // The merged series is the sum of the shards', interval by interval (one origin: -start-at).
  std::vector<std::uint64_t> added(m.timeline->size(), 0);
  for (int i = 0; i < 4; ++i) {
    const results::Summary shard = read("shard-" + std::to_string(i) + ".json");
    ASSERT_TRUE(shard.timeline);
    EXPECT_EQ(shard.timeline->originUnixMs, m.timeline->originUnixMs);
    for (std::size_t k = 0; k < shard.timeline->size() && k < added.size(); ++k)
      added[k] += shard.timeline->intervals[k].requests;
  }
  for (std::size_t k = 0; k < added.size(); ++k)
    EXPECT_EQ(m.timeline->intervals[k].requests, added[k]) << k;

  // The ramp: the first interval at nine tenths of the full rate is the one process's, or next
  // to it.
  auto rampEnd = [](const results::TimeSeries& t) {
    std::uint32_t most = 0;
    for (const auto& i : t.intervals) most = std::max(most, i.requests);
    for (std::size_t k = 0; k < t.size(); ++k)
      if (t.intervals[k].requests * 10 >= most * 9) return k;
    return t.size();
  };
  EXPECT_LE(
      std::abs(static_cast<long>(rampEnd(*m.timeline)) - static_cast<long>(rampEnd(*one.timeline))),
      1);

  // The merge's page is the page of the merged JSON.
  EXPECT_EQ(kestrun::e2e::slurp(out.path("m.html")), kestrun::report::htmlReport(m));
}

}  // namespace
