// Whole-program runs against hostile inputs and tight machine limits: the run ends on time,
// fails the step concerned and keeps serving the other users.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/har_text.h"
#include "e2e/run_binary.h"
#include "support/endless_server.h"
#include "support/test_server.h"

namespace {
namespace fs = std::filesystem;
using kestrun::e2e::lines;
using kestrun::e2e::Outcome;
using kestrun::e2e::Scratch;
using kestrun::e2e::slurp;
using kestrun::e2e::spawnAndWatch;
using kestrun::testkit::EndlessServer;
using kestrun::testkit::makeReply;
using kestrun::testkit::TestServer;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

struct Entry {
  Entry(std::string u, std::string x = {}) : url(std::move(u)), xpath(std::move(x)) {}
  std::string url;
  std::string xpath;
};

std::vector<kestrun::e2e::HarEntry> harEntries(const std::vector<Entry>& es) {
  std::vector<kestrun::e2e::HarEntry> out;
  for (const Entry& e : es) out.push_back({.url = e.url, .xpath = e.xpath});
  return out;
}

std::string scenario(const std::vector<Entry>& es) {
  return kestrun::e2e::harText(R"({"title":"bounds"})", harEntries(es));
}

// A HAR as a browser writes it: no "ex" section, so the run gives it the template.
std::string plainHar(const std::vector<Entry>& es) {
  return kestrun::e2e::harText("", harEntries(es));
}

std::vector<std::string> withBinary(std::vector<std::string> args) {
  args.insert(args.begin(), KESTRUN_BINARY);
  return args;
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

class Bounds : public ::testing::Test {
 protected:
  void SetUp() override { server.handle("/page", makeReply(200, "<p>fine</p>")); }
  TestServer server;
  Scratch dir;
};

TEST_F(Bounds, AnyProcessorCountRunsTheLoad) {
  auto file = dir.write("s.har", scenario({{server.url("/page")}, {server.url("/page")}}));
  std::size_t before = 0;
  for (const char* value : {"abc", "0", "1", "100000"}) {
    SCOPED_TRACE(value);
    setenv("KESTRUN_MAXPROCS", value, 1);
    Outcome o = dir.run({"-sc", file, "-vu", "3"});
    unsetenv("KESTRUN_MAXPROCS");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(server.requests("/page") - before, 6u);
    before = server.requests("/page");
  }
}

TEST_F(Bounds, FewFileDescriptors) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtimes need descriptors of their own";
#endif
  auto file = dir.write("s.har", scenario({{server.url("/page")}}));
  auto underLimit = [&](int n) {
    return spawnAndWatch(dir, {"sh", "-c",
                               "ulimit -n " + std::to_string(n) + "; exec " + KESTRUN_BINARY +
                                   " -sc " + file.string() + " -vu 1000 -tr 5"});
  };
  // Too low to start at all: one clear line.
  Outcome o = underLimit(4);
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "kestrun: cannot start the load: Too many open files (open files limit 4)\n");
  EXPECT_EQ(o.out, "");

  // Enough to start: steps that find no descriptor fail, the others are sent.
  for (int n : {16, 256}) {
    SCOPED_TRACE(n);
    std::size_t before = server.requests("/page");
    o = underLimit(n);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_GT(server.requests("/page"), before);
  }
}

TEST_F(Bounds, RunawayChecksFailTheirStepOnly) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<div>";
  server.handle("/deep", makeReply(200, deep));
  std::string attrs = "<p";
  for (int i = 0; i < 80000; ++i) attrs += " a" + std::to_string(i) + "=v";
  server.handle("/attrs", makeReply(200, attrs + ">x</p>"));
  auto file = dir.write("s.har", scenario({{server.url("/deep"), "//p"},
                                           {server.url("/attrs"), "//p[contains(., 'y')]"},
                                           {server.url("/page")}}));
  auto t0 = std::chrono::steady_clock::now();
  Outcome o = dir.run({"-sc", file, "-dbg", "-tr", "2"});
  // Before, the two checks held the run for about 40 s.
  EXPECT_LT(seconds(std::chrono::steady_clock::now() - t0), 15.0);
  EXPECT_EQ(o.status, 0);
  auto l = lines(o.out);
  ASSERT_EQ(l.size(), 4u) << o.out;
  EXPECT_THAT(l[1], EndsWith("/deep  //p xpath check timed out, step BAD !"));
  EXPECT_THAT(l[2], EndsWith(" xpath check timed out, step BAD !"));
  // The runaways hold both check threads for a while; a step without a check passes.
  EXPECT_THAT(l[3], EndsWith("/page  , step ok"));

  // Many users: each pass waits out its check, the other steps go on being served and the
  // timed run ends near its time.
  auto many = dir.write("m.har", scenario({{server.url("/deep"), "//p"}, {server.url("/page")}}));
  std::size_t pagesBefore = server.requests("/page");
  t0 = std::chrono::steady_clock::now();
  o = dir.run({"-sc", many, "-vu", "6", "-t", "3", "-tr", "1"});
  EXPECT_LT(seconds(std::chrono::steady_clock::now() - t0), 15.0);
  EXPECT_EQ(o.status, 0);
  EXPECT_GE(server.requests("/page") - pagesBefore, 6u);
}

TEST_F(Bounds, EndlessBodyFailsOnlyItsStep) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "reading 256 MiB takes close to a minute under the thread sanitizer";
#endif
  EndlessServer endless;
  auto file = dir.write("s.har", scenario({{endless.url()}, {server.url("/page")}}));
  Outcome o = dir.run({"-sc", file, "-dbg", "-tr", "30"});
  EXPECT_EQ(o.status, 0);
  auto l = lines(o.out);
  ASSERT_EQ(l.size(), 3u) << o.out << o.err;
  EXPECT_EQ(l[1], endless.url() + " net ERROR ,step BAD !");
  EXPECT_THAT(l[2], EndsWith(" , step ok"));
}

long residentKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

TEST_F(Bounds, LargeBodiesAreGivenBack) {
  server.handle("/big", makeReply(200, std::string(50 << 20, 'b')));
  auto hold = makeReply(200, "held");
  hold.delay = 2000ms;
  server.handle("/hold", hold);
  auto file = dir.write("s.har", scenario({{server.url("/big")}, {server.url("/hold")}}));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const std::size_t users = 4;  // the same path, at a pace the sanitizers allow
#else
  const std::size_t users = 20;
#endif
  long rssKb = -1;
  Outcome o = spawnAndWatch(
      dir, withBinary({"-sc", file, "-vu", std::to_string(users), "-tr", "30"}), [&](pid_t pid) {
        // Every user has had its 50 MB body and waits on the next step for 2 s: the least
        // resident size seen meanwhile is what the bodies left behind.
        if (server.requests("/hold") == users) {
          long now = residentKb(pid);
          if (now > 0 && (rssKb < 0 || now < rssKb)) rssKb = now;
        }
      });
  EXPECT_EQ(o.status, 0);
  EXPECT_GE(server.requests("/big"), users);  // a busy machine may make the client retry
  ASSERT_GT(rssKb, 0);
  RecordProperty("residentKb", static_cast<int>(rssKb));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // (The sanitizers' allocators hold freed memory back on purpose.)
  EXPECT_LT(rssKb, 200 * 1024);
#endif
}

TEST_F(Bounds, ScenarioFromFifoPipeAndDevice) {
  // A FIFO: read once and left a FIFO. A plain HAR from it gets the template in memory, whose
  // intro then names a script that is not there.
  auto fifo = dir.path("s.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const std::string plain = plainHar({{server.url("/page")}});
  std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << plain; });
  Outcome o = dir.run({"-sc", fifo.string(), "-dbg"});
  writer.join();
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_EQ(o.out, "Lua/some.lua ::\n[No Lua file found: Lua/some.lua]\n");
  EXPECT_TRUE(fs::is_fifo(fifo));

  // A pipe as standard input, and a plain HAR whose source is never written.
  const std::string har = scenario({{server.url("/page")}});
  auto file = dir.write("s.har", har);
  o = spawnAndWatch(
      dir, {"sh", "-c", "cat " + file.string() + " | " + KESTRUN_BINARY + " -sc /dev/stdin -dbg"});
  EXPECT_EQ(o.status, 0) << o.err;
  ASSERT_EQ(lines(o.out).size(), 2u) << o.out << o.err;
  EXPECT_THAT(lines(o.out)[1], EndsWith(" , step ok"));
  auto plainFile = dir.write("plain.har", plain);
  o = spawnAndWatch(
      dir,
      {"sh", "-c", "cat " + plainFile.string() + " | " + KESTRUN_BINARY + " -sc /dev/stdin -dbg"});
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_EQ(slurp(plainFile), plain);

  // An endless device is refused at its first byte, which cannot begin a scenario.
  o = dir.run({"-sc", "/dev/zero"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "[Wrong scenario  invalid character '\\x00' looking for beginning of value]\n");
  EXPECT_EQ(o.err, "");
}

TEST_F(Bounds, InterruptedRewriteLeavesNoTemporaryFile) {
  std::vector<Entry> many(1, {server.url("/page")});
  std::string har = plainHar(many);
  // About 200 MB of padding inside the log, so that the rewrite takes a while.
  har.insert(har.size() - 2, R"(,"comment":")" + std::string(200 << 20, 'c') + "\"");
  fs::path file;
  bool signalled = false;
  Outcome o;
  // A busy machine may keep the watcher away for the whole rewrite: then the run is tried
  // again on a fresh copy.
  for (int attempt = 0; attempt < 3 && !signalled; ++attempt) {
    file = dir.write("big.har", har);
    o = spawnAndWatch(dir, withBinary({"-sc", file, "-dbg"}), [&](pid_t pid) {
      if (signalled) return;
      for (const auto& f : fs::directory_iterator(dir.path(".")))
        if (f.path().filename().string().rfind(".big.har.", 0) == 0) {
          kill(pid, SIGTERM);
          signalled = true;
        }
    });
  }
  ASSERT_TRUE(signalled) << "the rewrite ended before a temporary file was seen, three times";
  EXPECT_EQ(o.status, 128 + SIGTERM);
  for (const auto& f : fs::directory_iterator(dir.path(".")))
    EXPECT_EQ(f.path().filename().string().rfind(".big.har.", 0), std::string::npos) << f.path();
  // The original stays whole, or the rewrite had already replaced it whole.
  std::string now = slurp(file);
  EXPECT_TRUE(now == har || now.rfind("\n{\n\t\"ex\"", 0) == 0);
}

}  // namespace
