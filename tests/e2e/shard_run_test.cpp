// Whole-program runs of shards: which shard runs the scripts, and the common start time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/run_binary.h"
#include "results/summary.h"
#include "support/test_server.h"

namespace {
using kestrun::e2e::Outcome;
using kestrun::e2e::Scratch;
using kestrun::testkit::makeReply;
using kestrun::testkit::TestServer;
using ::testing::HasSubstr;
using ::testing::Not;

// The scenario's intro and outro each print a known line, so the child's output tells whether that
// process ran the scripts, while the server's count of /page tells how many users it took. The
// server lives for the whole test, so counts add up over its runs.
class ShardRun : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "no_proxy"})
      unsetenv(v);
    setenv("NO_PROXY", "*", 1);
    server.handle("/page", makeReply(200, "<html><body>hi</body></html>"));
  }

  // One step, an intro and an outro that each print a line.
  std::string scenario() {
    dir.write("intro.lua", "print('intro ran')\n");
    dir.write("outro.lua", "print('outro ran')\n");
    auto script = [&](const char* name) {
      return R"({"file":")" + dir.path(name).string() + R"(","run":true,"functions":{}})";
    };
    return dir
        .write("s.har", R"({"ex":{"intro":)" + script("intro.lua") + R"(,"outro":)" +
                            script("outro.lua") +
                            R"(},"log":{"entries":[{"request":{"method":"GET","url":")" +
                            server.url("/page") + R"("},"response":{"status":200}}]}})")
        .string();
  }

  TestServer server;
  Scratch dir;
};

TEST_F(ShardRun, ScriptsRunInTheFirstShardUnlessToldOtherwise) {
  const std::string har = scenario();
  struct Case {
    std::vector<std::string> args;
    bool scripts;
  };
  // By default shard 0 of 2 runs the scripts and shard 1 does not, unless told to with -scripts
  // all. A run without -shard is whole and runs them too.
  const Case cases[] = {
      {{"-shard", "0/2"}, true},
      {{"-shard", "1/2"}, false},
      {{"-shard", "1/2", "-scripts", "all"}, true},
      {{}, true},
  };
  std::size_t served = 0;
  for (const auto& c : cases) {
    std::vector<std::string> args{"-sc", har, "-vu", "4"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome o = dir.run(args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(o.status, 0) << label << o.out << o.err;
    for (const char* line : {"intro ran\n", "outro ran\n"}) {
      if (c.scripts) {
        EXPECT_THAT(o.out, HasSubstr(line)) << label;
      } else {
        EXPECT_THAT(o.out, Not(HasSubstr(line))) << label;
      }
    }
    // A shard of two runs two of the four users, once each.
    served += c.args.empty() ? 4 : 2;
    // served is a running total over the cases: 2, 4, 6 and, after the unsharded run with all four
    // users, 10.
    EXPECT_EQ(server.requests("/page"), served) << label;
  }
}

TEST_F(ShardRun, TheLoadWaitsForTheStartTimeAndAPastOneOnlyWarns) {
  const std::string har = scenario();
  using Clock = std::chrono::system_clock;
  const auto begin = Clock::now();
  // The start time is passed as seconds since the epoch, read from the system clock, which the
  // child process shares. to_string keeps six decimals, far finer than the 1.5 s to wait.
  const double at = std::chrono::duration<double>(begin.time_since_epoch()).count() + 1.5;
  Outcome o = dir.run({"-sc", har, "-start-at", std::to_string(at)});
  const auto took = Clock::now() - begin;
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  // begin is taken before the child starts, so a run that waits lasts about 1.5 s or longer; 100
  // ms are left as slack.
  EXPECT_GE(took, std::chrono::milliseconds(1400));
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(server.requests("/page"), 1u);
  // The intro runs before the wait, the load after it.
  EXPECT_THAT(o.out, HasSubstr("intro ran\n"));

  o = dir.run({"-sc", har, "-start-at", "2001-09-09T01:46:40Z"});
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_THAT(o.err, HasSubstr("kestrun: the start time 2001-09-09T01:46:40Z has passed ("));
  EXPECT_THAT(o.err, HasSubstr(" s ago); starting now\n"));
  EXPECT_EQ(server.requests("/page"), 2u);
}

}  // namespace

namespace {
using kestrun::results::Histogram;
using kestrun::results::readSummary;
using kestrun::results::Summary;
using kestrun::testkit::RecordedRequest;
using kestrun::testkit::Reply;
using Wall = std::chrono::system_clock;

// A server whose one page answers after 2.5 s and notes when each request came in: with a
// fade-in of 2 s no pass ends before the fade-in is over, so the arrivals are the user starts.
struct TimedServer {
  TestServer server;
  std::mutex mu;
  std::vector<Wall::time_point> arrivals;
  TimedServer() {
    server.handle("/page", [this](const RecordedRequest&) {
      {
        std::lock_guard lock(mu);
        arrivals.push_back(Wall::now());
      }
      Reply r = makeReply(200, "<html><body>hi</body></html>");
      r.delay = std::chrono::milliseconds(2500);
      return r;
    });
  }
  // Arrivals in each second of the fade-in, counted from `start`.
  std::vector<int> perSecond(Wall::time_point start) {
    std::lock_guard lock(mu);
    std::vector<int> n(2, 0);
    for (auto t : arrivals) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - start).count();
      // An arrival 1300 ms after start goes to slot 1300 / 1000 = 1. Arrivals before start or from
      // 2000 ms on are left out, so the sum can be below the number of requests.
      if (ms >= 0 && ms < 2000) ++n[static_cast<std::size_t>(ms / 1000)];
    }
    return n;
  }
};

std::string oneStep(const Scratch& dir, const TestServer& server) {
  return dir
      .write("s.har", R"({"ex":{"title":"shards"},"log":{"entries":[{"request":{"method":"GET",)"
                      R"("url":")" +
                          server.url("/page") + R"("},"response":{"status":200}}]}})")
      .string();
}

Summary readBack(const Scratch& dir, const std::string& name) {
  auto s = readSummary(kestrun::e2e::slurp(dir.path(name)));
  // EXPECT is used because ASSERT cannot return from a function that has a return value. error()
  // is read only when there is no summary, and the caller then goes on with an empty one.
  EXPECT_TRUE(s) << name << ": " << (s ? "" : s.error().text);
  return s ? *s : Summary{};
}

TEST(ShardedRun, FourShardsMergedAreOneRun) {
  for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "no_proxy"})
    unsetenv(v);
  TimedServer sharded, whole;
  Scratch out, single;
  const std::string har = oneStep(out, sharded.server);
  const std::string wholeHar = oneStep(single, whole.server);
  // Every process starts its load at the same moment, 3 s from now.
  const auto start = Wall::now() + std::chrono::seconds(3);
  const std::string at =
      std::to_string(std::chrono::duration<double>(start.time_since_epoch()).count());
  const std::vector<std::string> common{"-vu", "40", "-t", "5", "-fi", "2", "-start-at", at};

  // Each process needs a Scratch of its own: run() sends output to the fixed file names out and
  // err, which parallel runs in one folder would overwrite.
  std::vector<Scratch> dirs(4);
  std::vector<Outcome> outcomes(5);
  std::vector<std::thread> runs;
  for (int i = 0; i < 4; ++i) {
    // i is copied because the loop changes it while the thread runs. Each thread writes to its own
    // slot of outcomes, which has its full size from the start, so no lock is needed.
    runs.emplace_back([&, i] {
      std::vector<std::string> args{
          "-sc",    har,
          "-shard", std::to_string(i) + "/4",
          "-json",  out.path("shard-" + std::to_string(i) + ".json").string()};
      args.insert(args.end(), common.begin(), common.end());
      outcomes[static_cast<std::size_t>(i)] = dirs[static_cast<std::size_t>(i)].run(args);
    });
  }
  runs.emplace_back([&] {
    std::vector<std::string> args{"-sc", wholeHar, "-json", single.path("whole.json").string()};
    args.insert(args.end(), common.begin(), common.end());
    outcomes[4] = single.run(args);
  });
  // The threads must be joined before the ASSERT below can return from the test: destroying a
  // thread that is still joinable ends the process.
  for (auto& t : runs) t.join();
  for (const Outcome& o : outcomes) ASSERT_EQ(o.status, 0) << o.out << o.err;

  // No shell is involved, so the program gets shard-*.json as it stands and has to expand it
  // itself. merged.json does not match the pattern.
  Outcome merged = out.run(
      {"-merge", out.path("shard-*.json").string(), "-json", out.path("merged.json").string()});
  ASSERT_EQ(merged.status, 0) << merged.out << merged.err;
  const Summary m = readBack(out, "merged.json");
  EXPECT_EQ(m.totals.requests, sharded.server.requests("/page"));
  EXPECT_THAT(merged.out, HasSubstr("Requests total:                         " +
                                    std::to_string(m.totals.requests) + " req"));

  Histogram added;
  for (int i = 0; i < 4; ++i)
    added.add(readBack(out, "shard-" + std::to_string(i) + ".json").whole);
  // The merged histogram must equal the sum of the four shards' histograms, so its percentiles
  // come from all samples and are not averages of the shards' percentiles.
  EXPECT_EQ(m.whole, added);
  for (double p : {50.0, 99.0}) EXPECT_EQ(m.whole.valueAtPercentile(p), added.valueAtPercentile(p));

  // The shards together start users as the one process does, second by second.
  const auto a = sharded.perSecond(start), b = whole.perSecond(start);
  // One user of difference is allowed, as a start near a full second may arrive on either side of
  // it. A user's second pass comes at least 2.5 s after its first and falls outside the 2 s
  // counted.
  for (std::size_t s = 0; s < 2; ++s) EXPECT_NEAR(a[s], b[s], 1) << "second " << s;
  EXPECT_NEAR(a[0] + a[1], 40, 1);
}

}  // namespace
