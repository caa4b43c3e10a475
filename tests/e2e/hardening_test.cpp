// Whole-program runs against hostile servers, pages and scripts under tight memory limits:
// the run keeps its memory, its checks and its signals, and ends with a report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "e2e/har_text.h"
#include "e2e/run_binary.h"
#include "support/endless_server.h"
#include "support/test_server.h"

namespace {
using kestrun::e2e::lines;
using kestrun::e2e::Outcome;
using kestrun::e2e::Scratch;
using kestrun::e2e::spawnAndWatch;
using kestrun::testkit::EndlessServer;
using kestrun::testkit::makeReply;
using kestrun::testkit::TestServer;
using ::testing::HasSubstr;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // their shadow memory cannot live under `ulimit -v`
#else
constexpr bool kSanitized = false;
#endif

class Hardening : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "no_proxy"})
      unsetenv(v);
    setenv("NO_PROXY", "*", 1);
    server.handle("/page", makeReply(200, "<p>fine</p>", {{"Content-Type", "text/html"}}));
  }

  // The binary with `args` under an address-space limit of `kb` KiB.
  Outcome runLimited(long kb, const std::vector<std::string>& args) {
    std::string command = "ulimit -v " + std::to_string(kb) + "; exec " + KESTRUN_BINARY;
    for (const auto& a : args) command += " '" + a + "'";
    return spawnAndWatch(dir, {"sh", "-c", command});
  }

  // A one-step scenario whose intro runs `function` of `script` with `args`, expecting
  // `result`.
  std::string withIntro(const std::string& script, const std::string& function,
                        const std::string& args, const std::string& result) {
    const std::string intro = R"({"file":")" + dir.write("intro.lua", script).string() +
                              R"(","run":true,"functions":{")" + function +
                              R"(":{"run":true,"args":[)" + args + R"(],"result":")" + result +
                              R"("}}})";
    return dir
        .write("s.har",
               kestrun::e2e::harText(R"({"intro":)" + intro + "}", {{.url = server.url("/page")}}))
        .string();
  }

  TestServer server;
  Scratch dir;
};

TEST_F(Hardening, ScriptRequestsKeepWithinTheirLimitsAndTheModuleStaysUsable) {
  if (kSanitized) GTEST_SKIP() << "needs an address-space limit";
  EndlessServer endless;
  server.handle("/bomb", makeReply(200, kestrun::testkit::gzippedZeros(1024),
                                   {{"Content-Encoding", "gzip"}}));
  const std::string script =
      "local http = require('http')\n"
      "local function cause(r, e) return r and ('got ' .. r.body_size) or e:match('[^:]*$') end\n"
      "function probe(endless, bomb, page)\n"
      "  local a = cause(http.get(endless))\n"
      "  local b = cause(http.get(bomb))\n"
      "  return a .. ',' .. b .. ',' .. http.get(page).status_code\n"
      "end\n";
  const std::string args =
      '"' + endless.url() + R"(",")" + server.url("/bomb") + R"(",")" + server.url("/page") + '"';
  Outcome o = runLimited(
      3000000, {"-sc", withIntro(script, "probe", args, " body too large, body too large,200")});
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_THAT(o.out, HasSubstr("           : Ok\n")) << o.out;
}

std::string checkedScenario(const std::vector<std::pair<std::string, std::string>>& steps) {
  std::vector<kestrun::e2e::HarEntry> entries;
  for (const auto& [url, xpath] : steps) entries.push_back({.url = url, .xpath = xpath});
  return kestrun::e2e::harText(R"({"title":"hardening"})", entries);
}

TEST_F(Hardening, RunawayChecksDoNotStarveTheOthers) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<div>";
  server.handle("/deep", makeReply(200, deep, {{"Content-Type", "text/html"}}));
  std::vector<std::pair<std::string, std::string>> steps(3, {server.url("/deep"), "//p"});
  steps.insert(steps.end(), 3, {server.url("/page"), "//p"});
  auto file = dir.write("s.har", checkedScenario(steps));
  Outcome o = dir.run({"-sc", file.string(), "-dbg", "-tr", "2"});
  EXPECT_EQ(o.status, 0) << o.err;
  auto l = lines(o.out);
  ASSERT_EQ(l.size(), 7u) << o.out;
  for (int i = 1; i <= 3; ++i) EXPECT_THAT(l[i], HasSubstr("xpath check timed out, step BAD !"));
  for (int i = 4; i <= 6; ++i) EXPECT_THAT(l[i], HasSubstr("xpath ok: //p , step ok"));
}

TEST_F(Hardening, AHugePageFailsItsProbeUnderAMemoryLimit) {
  if (kSanitized) GTEST_SKIP() << "needs an address-space limit";
  server.handle("/huge",
                makeReply(200, std::string(64 << 20, 'h'), {{"Content-Type", "text/html"}}));
  auto file = dir.write(
      "s.har", checkedScenario({{server.url("/huge"), "//p"}, {server.url("/page"), "//p"}}));
  Outcome o = runLimited(3000000, {"-sc", file.string(), "-dbg"});
  EXPECT_EQ(o.status, 0) << o.err;
  auto l = lines(o.out);
  ASSERT_EQ(l.size(), 3u) << o.out << o.err;
  EXPECT_THAT(l[1], HasSubstr("//p page too large for an xpath check (over 32 MiB), step BAD !"));
  EXPECT_THAT(l[2], HasSubstr("xpath ok: //p , step ok"));
}

}  // namespace
