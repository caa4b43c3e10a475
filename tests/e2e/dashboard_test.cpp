// The dashboard of a whole run, seen through a real terminal: the built binary runs in a
// tmux pane against the local test server, and the pane is read back as text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "e2e/har_text.h"
#include "e2e/run_binary.h"
#include "support/test_server.h"

namespace {
using kestrun::e2e::Scratch;
using kestrun::testkit::makeReply;
using kestrun::testkit::TestServer;
using namespace std::chrono_literals;

// Wraps `s` in single quotes for a POSIX shell. Nothing is special inside them except the quote
// itself, so each one closes the string, adds an escaped quote and opens it again: a'b becomes
// 'a'\''b'. The results nest, which the Pane constructor relies on when it quotes a script and
// then the whole command around it.
std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// One detached tmux session on a private server, running `command` in its only pane and
// keeping the pane open afterwards so that it can be read.
class Pane {
 public:
  Pane(const std::string& command, int width = 120, int height = 30) {
    // The process id separates test processes running at once and the counter separates panes
    // within one, so no two panes share a tmux server.
    static std::atomic<int> sessions{0};
    socket_ = "kestrun-e2e-" + std::to_string(getpid()) + "-" + std::to_string(sessions++);
    // `command` is pasted in as shell text, so the caller quotes what needs it. The TTY line is
    // printed last, so once "TTY=" shows, STATUS is there too. The spaces in the grep patterns
    // matter: stty writes a switched-off mode as "-icanon", which ' icanon ' does not match.
    std::string script = "env LANG=C.UTF-8 " + command +
                         "; echo \"STATUS=$?\""
                         "; if stty -a | grep -q ' icanon ' && stty -a | grep -q ' echo '; then "
                         "echo TTY=cooked; else echo TTY=raw; fi; sleep 120";
    // A detached session has no client to take its size from, so the size is given here. The
    // command is quoted twice because two shells read it: the one that starts tmux and the one
    // tmux starts in the pane.
    tmux("new-session -d -x " + std::to_string(width) + " -y " + std::to_string(height) + " -s t " +
         quote("sh -c " + quote(script)));
  }
  // Ends the pane's closing sleep and whatever still runs there; only the server on this pane's
  // own socket is reached.
  ~Pane() { tmux("kill-server"); }

  std::string tmux(const std::string& args) const {
    // The empty configuration keeps a user's tmux settings out of the test, and tmux's own errors
    // are merged into the text so that they turn up in failure messages.
    return kestrun::e2e::shellOutput("tmux -L " + socket_ + " -f /dev/null " + args + " 2>&1");
  }
  std::string capture() const { return tmux("capture-pane -p -t t"); }
  // tmux ends the expanded format with a newline, hence the "\n" in the values the tests compare
  // with.
  std::string format(const std::string& f) const { return tmux("display -p -t t " + quote(f)); }

  // The pane once it shows `text`; fails the test after `limit`.
  std::string waitFor(const std::string& text, std::chrono::seconds limit = 30s) const {
    // Polls every 100 ms. Running out of time records a failure without leaving the test, so the
    // caller goes on with the last text captured.
    auto end = std::chrono::steady_clock::now() + limit;
    std::string seen;
    while (std::chrono::steady_clock::now() < end) {
      seen = capture();
      if (seen.find(text) != std::string::npos) return seen;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the pane never showed \"" << text << "\":\n" << seen;
    return seen;
  }

 private:
  std::string socket_;
};

std::string scenario(const std::string& url, int entries) {
  return kestrun::e2e::harText(R"({"title":"e2e shop"})",
                               std::vector<kestrun::e2e::HarEntry>(entries, {.url = url}));
}

class Dashboard : public ::testing::Test {
 protected:
  void SetUp() override {
    // `command -v` prints nothing for a program that is not found. A skip in SetUp also keeps the
    // test body from running.
    if (kestrun::e2e::shellOutput("command -v tmux").empty())
      GTEST_SKIP() << "tmux is not installed";
    auto reply = makeReply(200, "<html><body>ok</body></html>");
    reply.delay = 20ms;
    server.handle("/page", reply);
    auto slow = makeReply(200, "<html><body>slow</body></html>");
    slow.delay = 700ms;
    server.handle("/slow", slow);
  }
  std::string run(const std::string& file, const std::string& args) {
    return std::string(KESTRUN_BINARY) + " -sc " + file + " " + args;
  }
  TestServer server;
  Scratch dir;
};

TEST_F(Dashboard, ShowsAllWidgetsSurvivesAResizeAndQuitsOnQ) {
  auto file = dir.write("s.har", scenario(server.url("/page"), 3));
  Pane pane(run(file.string(), "-vu 4 -t 60"));
  std::string screen = pane.waitFor("> full load");
  for (const char* part :
       {"+< e2e shop >---", "CPU:", " USERS:4/", " TIME:", "(press Q to quit)", "+VUsers-", "%",
        "+Time response ms-", "+Avg---+", "|ms    |", "+Log-"}) {
    EXPECT_NE(screen.find(part), std::string::npos) << part << "\n" << screen;
  }
  EXPECT_EQ(pane.format("#{cursor_flag}"), "0\n");

  pane.tmux("resize-window -t t -x 90 -y 24");
  // The frame drawn before the resize already holds the text awaited next, so waiting for it alone
  // could return the old screen. The pause gives the program time to redraw.
  std::this_thread::sleep_for(1500ms);
  screen = pane.waitFor("+Time response ms-");
  // The bar moves to the narrower window's right edge instead of falling off it.
  EXPECT_NE(screen.find("+Avg"), std::string::npos) << screen;
  pane.tmux("resize-window -t t -x 120 -y 30");
  pane.waitFor("+Avg---+");

  pane.tmux("send-keys -t t q");
  screen = pane.waitFor("TTY=");
  EXPECT_NE(screen.find("INTERRUPTED\nSTATUS=0\nTTY=cooked"), std::string::npos) << screen;
  // The screen was cleared and nothing of the dashboard or its escape codes is left.
  EXPECT_EQ(screen.find("VUsers"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("[?"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Requests total"), std::string::npos) << "no report\n" << screen;
  // The cursor is visible again and the pane is back on its normal screen; while the dashboard
  // ran, the cursor flag was 0.
  EXPECT_EQ(pane.format("#{cursor_flag} #{alternate_on}"), "1 0\n");
}

TEST_F(Dashboard, ARunThatEndsByItselfClosesTheScreenAndPrintsTheReport) {
  // Two users each take four steps, which makes the 8 requests expected below. At 700 ms an
  // answer, a user's pass lasts at least 2.8 s, long enough to catch the dashboard while it is up.
  auto file = dir.write("s.har", scenario(server.url("/slow"), 4));
  Pane pane(run(file.string(), "-vu 2"));
  // The title shows its figures from the second drawing on.
  std::string screen = pane.waitFor("USERS:2/");
  EXPECT_NE(screen.find("+VUsers-"), std::string::npos) << screen;
  screen = pane.waitFor("TTY=");
  EXPECT_NE(screen.find("STATUS=0\nTTY=cooked"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("INTERRUPTED"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("VUsers"), std::string::npos) << screen;
  // The console report follows on the restored screen.
  EXPECT_NE(screen.find("Requests total:                          8 req"), std::string::npos)
      << screen;
  EXPECT_EQ(server.requests("/slow"), 8u);
  EXPECT_EQ(pane.format("#{cursor_flag} #{alternate_on}"), "1 0\n");
}

TEST_F(Dashboard, CtrlCAndCapitalQInterruptToo) {
  for (const char* key : {"C-c", "Q"}) {
    // Each key gets a fresh pane and a fresh run, since the key before it has ended its own.
    auto file = dir.write("s.har", scenario(server.url("/page"), 2));
    Pane pane(run(file.string(), "-vu 2 -t 60"));
    pane.waitFor("+VUsers-");
    pane.tmux(std::string("send-keys -t t ") + key);
    std::string screen = pane.waitFor("TTY=");
    EXPECT_NE(screen.find("INTERRUPTED\nSTATUS=0\nTTY=cooked"), std::string::npos) << key << "\n"
                                                                                   << screen;
  }
}

TEST_F(Dashboard, ATerminalThatCannotBeOpenedGivesOneClearLine) {
  auto file = dir.write("s.har", scenario(server.url("/page"), 1));
  // This inner `env` overrides the TERM that tmux sets for the pane.
  Pane pane("env TERM=nosuchterminal " + run(file.string(), "-vu 1 -t 60"));
  std::string screen = pane.waitFor("TTY=");
  // The message is matched in two pieces because the terminal's device name between them differs
  // from run to run.
  EXPECT_NE(screen.find("kestrun: cannot open the terminal /dev/"), std::string::npos) << screen;
  EXPECT_NE(screen.find(": unknown terminal type \"nosuchterminal\" (no terminfo entry)\n"
                        "STATUS=2\nTTY=cooked"),
            std::string::npos)
      << screen;
}

}  // namespace
