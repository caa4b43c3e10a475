// Whole-program runs of shards: which shard runs the scripts, and the common start time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e/run_binary.h"
#include "support/test_server.h"

namespace {
using kestrun::e2e::Outcome;
using kestrun::e2e::Scratch;
using kestrun::testkit::makeReply;
using kestrun::testkit::TestServer;
using ::testing::HasSubstr;
using ::testing::Not;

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
    EXPECT_EQ(server.requests("/page"), served) << label;
  }
}

TEST_F(ShardRun, TheLoadWaitsForTheStartTimeAndAPastOneOnlyWarns) {
  const std::string har = scenario();
  using Clock = std::chrono::system_clock;
  const auto begin = Clock::now();
  const double at = std::chrono::duration<double>(begin.time_since_epoch()).count() + 1.5;
  Outcome o = dir.run({"-sc", har, "-start-at", std::to_string(at)});
  const auto took = Clock::now() - begin;
  EXPECT_EQ(o.status, 0) << o.out << o.err;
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
