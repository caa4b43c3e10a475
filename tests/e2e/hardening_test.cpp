// Whole-program runs against hostile servers, pages and scripts under tight memory limits:
// the run keeps its memory, its checks and its signals, and ends with a report.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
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
    // The lower-case no_proxy is removed as well, so that it cannot contradict the NO_PROXY set
    // below, which exempts every host.
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "no_proxy"})
      unsetenv(v);
    setenv("NO_PROXY", "*", 1);
    server.handle("/page", makeReply(200, "<p>fine</p>", {{"Content-Type", "text/html"}}));
  }

  // The binary with `args` under an address-space limit of `kb` KiB.
  Outcome runLimited(long kb, const std::vector<std::string>& args,
                     std::chrono::seconds bound = std::chrono::seconds(60)) {
    // The limit is set in the shell, and `exec` then puts the binary in the shell's place. The
    // binary inherits the limit, and the exit status seen is its own. 3000000 KiB is about 2.9
    // GiB.
    std::string command = "ulimit -v " + std::to_string(kb) + "; exec " + KESTRUN_BINARY;
    // Arguments are wrapped in plain single quotes without escaping, so none may contain a single
    // quote.
    for (const auto& a : args) command += " '" + a + "'";
    return spawnAndWatch(dir, {"sh", "-c", command}, {}, bound);
  }

  // A one-step scenario whose intro runs `function` of `script` with `args`, expecting
  // `result`.
  std::string withIntro(const std::string& script, const std::string& function,
                        const std::string& args, const std::string& result) {
    // The pieces are pasted into the JSON unescaped. `args` is the inside of an array, so its
    // strings bring their own quotes; `result` is placed between quotes here and must not need
    // escaping.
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
  // `cause` gives the size on success and otherwise the part of the error after its last colon. An
  // error ending in ": body too large" yields " body too large", which explains the leading space
  // in the expected result. The third request shows that the module still works after two refused
  // bodies.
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

// Turns pairs of address and xpath into entries, leaving every other field at its default; an
// empty xpath is written as an empty string.
std::string checkedScenario(const std::vector<std::pair<std::string, std::string>>& steps) {
  std::vector<kestrun::e2e::HarEntry> entries;
  for (const auto& [url, xpath] : steps) entries.push_back({.url = url, .xpath = xpath});
  return kestrun::e2e::harText(R"({"title":"hardening"})", entries);
}

TEST_F(Hardening, RunawayChecksDoNotStarveTheOthers) {
  std::string deep;
  // The 100000 open tags are never closed, so the parsed page is nested that deep.
  for (int i = 0; i < 100000; ++i) deep += "<div>";
  server.handle("/deep", makeReply(200, deep, {{"Content-Type", "text/html"}}));
  // Three deep pages come first and three plain ones after them, so the plain checks have to
  // succeed after the others ran out of time.
  std::vector<std::pair<std::string, std::string>> steps(3, {server.url("/deep"), "//p"});
  steps.insert(steps.end(), 3, {server.url("/page"), "//p"});
  auto file = dir.write("s.har", checkedScenario(steps));
  Outcome o = dir.run({"-sc", file.string(), "-dbg", "-tr", "2"});
  EXPECT_EQ(o.status, 0) << o.err;
  auto l = lines(o.out);
  // One line comes before the six step lines, so step n is found at l[n].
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

TEST_F(Hardening, ManyUsersReadingEndlessBodiesKeepWithinTheBudget) {
  if (kSanitized) GTEST_SKIP() << "needs an address-space limit";
  EndlessServer endless;
  auto file = dir.write("s.har", checkedScenario({{endless.url(), ""}}));
  const auto t0 = std::chrono::steady_clock::now();
  // The passes in flight at the end read on until the budget or the body limit stops them:
  // about a gigabyte in all, a few seconds on an idle machine.
  Outcome o = runLimited(4000000, {"-sc", file.string(), "-vu", "16", "-t", "2", "-tr", "30"},
                         std::chrono::seconds(300));
  // The time is only recorded, not checked, because it depends on the machine; the 300 seconds
  // passed above are the outer bound.
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_THAT(o.out, HasSubstr("Network failed:"));
  RecordProperty("seconds", std::to_string(took));
}

// Escape sequences and line breaks in the scenario's text stay text on the console.
TEST_F(Hardening, ScenarioTextCannotDriveTheTerminal) {
  server.handle("/odd", makeReply(200, "<p>\x1b]0;owned\x07</p>", {{"Content-Type", "text/html"}}));
  const std::string esc = "\x1b]0;owned\x07";
  // Control characters enter through each text field that may be echoed: the mime type, the xpath,
  // the marker and, below, the title. The first xpath compares with the same text that the page
  // carries; the second has an extra x and cannot equal it.
  std::vector<kestrun::e2e::HarEntry> entries = {
      {.url = server.url("/odd"),
       .mime = "text/html\x1b[2J",
       .xpath = "//p[.='" + esc + "']",
       .marker = "m\x1b[31m\nsplit"},
      {.url = server.url("/odd"), .xpath = "//p[.='" + esc + "x']", .marker = esc}};
  auto file = dir.write("s.har",
                        kestrun::e2e::harText(R"({"title":"t\u001b]0;owned\u0007\r\n"})", entries));
  for (const char* mode : {"-dbg", "-vu"}) {
    std::vector<std::string> args = {"-sc", file.string(), mode};
    // Only "-vu" takes a value, so its user count is added here.
    if (std::string(mode) == "-vu") args.push_back("2");
    Outcome o = dir.run(args);
    EXPECT_EQ(o.status, 0) << mode << o.err;
    for (char c : o.out) {
      // Where char is signed, a byte from 0x80 up would be negative and count as a control
      // character. The conversion keeps UTF-8 text from failing the check; apart from the newline,
      // everything below 0x20 is rejected, and so is DEL.
      const auto b = static_cast<unsigned char>(c);
      EXPECT_FALSE((b < 0x20 && b != '\n') || b == 0x7f) << mode << " " << int(b) << "\n" << o.out;
    }
    // The text must still be there in a readable form: ESC (0x1b) is shown as %1B and BEL (0x07)
    // as %07.
    EXPECT_THAT(o.out, HasSubstr("%1B]0;owned%07")) << mode;
  }
}

// Runs the binary with its standard output on a pipe nobody reads; once the pipe is full,
// sends `sig`. The exit status and how long the process took to end after the signal.
struct StuckEnd {
  // Both values stay at -1 when the pipe or the process could not be created, so a caller that
  // expects status 0 fails.
  int status = -1;
  double seconds = -1;
};
// `args` is taken by value because argv points into these strings, which have to stay alive and
// unmoved until the process has been started.
StuckEnd signalWhileOutputIsStuck(const Scratch& dir, std::vector<std::string> args, int sig) {
  using Clock = std::chrono::steady_clock;
  // The program name goes in before any pointer is taken, since inserting moves the strings.
  // posix_spawn needs the null pointer at the end.
  args.insert(args.begin(), KESTRUN_BINARY);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  // Both pipe ends close in the child on exec. The copy that dup2 makes as standard output does
  // not carry the flag and stays open.
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  // The error output goes to a file, truncated for each run, so the caller can read it afterwards
  // and a full pipe cannot hold it up.
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, dir.path("err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  StuckEnd end;
  if (spawned == 0) {
    // Full once more than half of it holds bytes that stay unread for a while: the writer
    // then waits on it.
    const int capacity = fcntl(fds[0], F_GETPIPE_SZ);
    int queued = 0;
    int ws = 0;
    bool ended = false;
    const auto t0 = Clock::now();
    // Needs 20 readings in a row, 10 ms apart, with an unchanged count above half, so about 200 ms
    // of standstill. `before` starts at -1 so that the first reading never counts as unchanged.
    // After 20 seconds the loop gives up and the checks below report it.
    for (int before = -1, still = 0; still < 20 && Clock::now() - t0 < std::chrono::seconds(20);
         before = queued) {
      // A successful wait collects the process and fills `ws`. From then on the pid may belong to
      // another process, so `ended` prevents both the signal and the second wait.
      if ((ended = waitpid(pid, &ws, WNOHANG) == pid)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // FIONREAD tells how many bytes are waiting without taking any out, so the pipe stays full.
      if (ioctl(fds[0], FIONREAD, &queued) != 0) break;
      still = queued == before && queued > capacity / 2 ? still + 1 : 0;
    }
    EXPECT_FALSE(ended) << "the run ended before the signal";
    EXPECT_GT(queued, capacity / 2) << "the output never filled the pipe";
    const auto signalled = Clock::now();
    if (!ended) kill(pid, sig);
    while (!ended && waitpid(pid, &ws, WNOHANG) != pid) {
      // The last resort for a run that ignores the signal. It reports status 137 (128 + 9) and
      // more than 10 seconds, so both of the caller's checks fail.
      if (Clock::now() - signalled > std::chrono::seconds(10)) {
        kill(pid, SIGKILL);
        waitpid(pid, &ws, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    end.seconds = std::chrono::duration<double>(Clock::now() - signalled).count();
    // Follows the shell's convention for death by a signal: an unhandled SIGTERM gives 128 + 15 =
    // 143. A status of 0 therefore means that the program caught the signal and exited by itself.
    end.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  }
  // The read end stays open until the process is gone. Closing it earlier would make the blocked
  // write fail and free the writer, and the run would no longer be stuck.
  close(fds[0]);
  return end;
}

// A script or the debug lines fill a pipe nobody reads: SIGTERM and SIGINT still end the run
// as an interruption, within the signal's time limit (the bound allows for a slow machine).
TEST_F(Hardening, ASignalEndsTheRunWhileItsOutputIsStuck) {
  // Each print writes 1001 bytes with its newline, so some 66 of them exceed a 65536-byte pipe.
  // The loop never ends on its own, so only the signal can stop the script.
  const std::string flood = "local s = string.rep('x', 1000)\nwhile true do print(s) end\n";
  // No functions are listed: the loop stands at the top level of the script and starts when the
  // file itself is run.
  const std::string scripted =
      dir.write("scripted.har", kestrun::e2e::harText(R"({"intro":{"file":")" +
                                                          dir.write("flood.lua", flood).string() +
                                                          R"(","run":true,"functions":{}}})",
                                                      {{.url = server.url("/page")}}))
          .string();
  // 2000 steps give the debug mode enough lines to fill the pipe long before the pass is over.
  const std::string manySteps =
      dir.write("steps.har", kestrun::e2e::harText(R"({"title":"flood"})",
                                                   std::vector<kestrun::e2e::HarEntry>(
                                                       2000, {.url = server.url("/page")})))
          .string();
  const struct {
    const char* what;
    std::vector<std::string> args;
    int sig;
  } cases[] = {
      {"intro script, SIGTERM", {"-sc", scripted, "-vu", "1"}, SIGTERM},
      {"intro script, SIGINT", {"-sc", scripted, "-vu", "1"}, SIGINT},
      {"debug lines, SIGTERM", {"-sc", manySteps, "-dbg"}, SIGTERM},
  };
  for (const auto& c : cases) {
    StuckEnd end = signalWhileOutputIsStuck(dir, c.args, c.sig);
    // An interrupted run counts as a normal end here, with status 0 and, as checked below, nothing
    // on the error output.
    EXPECT_EQ(end.status, 0) << c.what << "\n" << kestrun::e2e::slurp(dir.path("err"));
    EXPECT_LT(end.seconds, 5.0) << c.what;
    EXPECT_EQ(kestrun::e2e::slurp(dir.path("err")), "") << c.what;
  }
}

}  // namespace
