// The ncursesw terminal on a pseudo-terminal: what it writes, what it reads, and that every
// way out puts the terminal back.
#include "dashboard/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "run/exits.h"

namespace {
using namespace kestrun::dashboard;
using namespace std::chrono_literals;

// Leaves the alternate screen; the tests look for it as the sign that the terminal was put back.
constexpr const char* rmcup = "\x1b[?1049l";

// A pseudo-terminal whose screen side is collected by a thread of its own.
class Pty {
 public:
  // The size is set before a Terminal opens on the slave side, so that it starts at cols by rows.
  // O_NOCTTY keeps the pty from becoming the controlling terminal of the test process.
  explicit Pty(int cols = 80, int rows = 24) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master_, 0);
    // The slave side can be opened only after these two calls.
    grantpt(master_);
    unlockpt(master_);
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
    EXPECT_GE(slave_, 0);
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = static_cast<unsigned short>(cols);
    ioctl(slave_, TIOCSWINSZ, &ws);
    // The reader thread calls read() while it holds mu_; a blocking read there would lock out
    // waitFor() and take().
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    reader_ = std::thread([this] {
      char buf[4096];
      while (!done_) {
        pollfd p{master_, POLLIN, 0};
        // The 10 ms limit lets the loop notice done_ even when nothing is written.
        if (poll(&p, 1, 10) <= 0) continue;
        // Read under the lock, so that take() never misses bytes between read and append.
        std::lock_guard lock(mu_);
        ssize_t n = read(master_, buf, sizeof buf);
        if (n > 0) out_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  ~Pty() {
    // The thread polls master_, so it has to end before the descriptors are closed.
    done_ = true;
    reader_.join();
    close(slave_);
    close(master_);
  }
  int slave() const { return slave_; }
  // Bytes written to the master side arrive at the slave side as if typed on a keyboard.
  void type(std::string_view keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // Everything collected once `text` has come (the pty passes the bytes on a little later
  // than the write returns).
  std::string waitFor(std::string_view text) {
    // Up to 1000 looks 5 ms apart, so about five seconds. A hit empties out_, and the next wait
    // sees only later output.
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(mu_);
        if (out_.find(text) != std::string::npos) return std::exchange(out_, {});
      }
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "never written: " << text;
    return take();
  }
  // Everything collected once nothing new has come for 200 ms.
  std::string take() {
    std::size_t seen = 0;
    // Ten quiet rounds of 20 ms make the 200 ms. A round is quiet if out_ kept its size and
    // FIONREAD shows no bytes still waiting in the pty; otherwise the count starts again at 0.
    for (int quiet = 0; quiet < 10;) {
      std::this_thread::sleep_for(20ms);
      std::lock_guard lock(mu_);
      int pending = 0;
      ioctl(master_, FIONREAD, &pending);
      quiet = out_.size() == seen && pending == 0 ? quiet + 1 : 0;
      seen = out_.size();
    }
    std::lock_guard lock(mu_);
    return std::exchange(out_, {});
  }
  // The settings belong to the pty, not to the descriptor, so changes made by a Terminal or by a
  // child process show here too.
  termios mode() const {
    termios t{};
    tcgetattr(slave_, &t);
    return t;
  }

 private:
  int master_ = -1, slave_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::string out_;
  std::atomic<bool> done_{false};
};

TerminalOptions on(const Pty& pty, std::string term = "xterm-256color") {
  return {pty.slave(), pty.slave(), std::move(term)};
}

// The terminal on `pty`, or null with the reason reported.
std::unique_ptr<Terminal> openOn(const Pty& pty) {
  auto opened = Terminal::open(on(pty));
  if (!opened) {
    ADD_FAILURE() << opened.error().text;
    return nullptr;
  }
  return std::move(*opened);
}

TEST(Terminal, OpeningFailsWithOneLineNamingTheDeviceAndTheReason) {
  Pty pty;
  // A terminal is named by its device path; the pipe further down has none and is named by its
  // descriptor number.
  std::string device = ttyname(pty.slave());
  struct Case {
    std::string term, reason;
  };
  for (const Case& c : std::vector<Case>{
           {"nosuchterminal", "unknown terminal type \"nosuchterminal\" (no terminfo entry)"},
           {"", "TERM is not set"}}) {
    auto opened = Terminal::open(on(pty, c.term));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(),
              kestrun::Failure::fatal("cannot open the terminal " + device + ": " + c.reason));
  }
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  auto opened = Terminal::open({p[0], p[1], "xterm-256color"});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text, "cannot open the terminal file descriptor " +
                                     std::to_string(p[1]) + ": not a terminal");
  close(p[0]);
  close(p[1]);
  // Nothing was changed on the way.
  EXPECT_TRUE(pty.mode().c_lflag & ECHO);
}

TEST(Terminal, WritesOnlyChangedCellsAndRestoresTheModeOnClose) {
  Pty pty;
  const termios before = pty.mode();
  auto term = openOn(pty);
  ASSERT_NE(term, nullptr);
  EXPECT_EQ(term->width(), 80);
  EXPECT_EQ(term->height(), 24);
  EXPECT_FALSE(pty.mode().c_lflag & ECHO);
  EXPECT_FALSE(pty.mode().c_lflag & ICANON);
  EXPECT_FALSE(pty.mode().c_lflag & ISIG);  // Ctrl+C is a key
  // Drops what opening wrote, so that the searches below see only the output of show().
  pty.take();

  CellBuffer b2(109, 24);
  int x = 0;
  // put() returns the columns taken, which moves x on: "Hello " fills 0 to 5, the wide character 6
  // and 7, the ellipsis 8.
  for (char32_t c : std::u32string(U"Hello \u65e5\u2026")) x += b2.put(x, 0, c, colorWhite, 0);
  b2.put(100, 5, U'Z', colorWhite, 0);  // beyond 80 columns: cut
  term->show(b2);
  std::string first = pty.waitFor("\u2026");
  EXPECT_NE(first.find("Hello"), std::string::npos);
  EXPECT_NE(first.find("\u65e5\u2026"), std::string::npos);
  EXPECT_EQ(first.find('Z'), std::string::npos);

  b2.put(0, 1, U'W', colorWhite, 0);
  term->show(b2);
  std::string second = pty.waitFor("W");
  EXPECT_NE(second.find('W'), std::string::npos);
  EXPECT_EQ(second.find("Hello"), std::string::npos);
  term->show(b2);
  // An unchanged buffer must write neither letter. Cursor moves on an xterm end in H, so this
  // rules them out as well.
  EXPECT_EQ(pty.take().find_first_of("HW"), std::string::npos);

  term.reset();
  std::string closing = pty.waitFor("\x1b[H\x1b[2J");
  EXPECT_NE(closing.find(rmcup), std::string::npos);
  // Searching from the position of rmcup proves the order: first back to the normal screen, then
  // home and clear.
  EXPECT_NE(closing.find("\x1b[H\x1b[2J", closing.find(rmcup)), std::string::npos);
  EXPECT_EQ(pty.mode().c_lflag, before.c_lflag);
  EXPECT_EQ(pty.mode().c_iflag, before.c_iflag);
}

TEST(Terminal, ReadsKeysCtrlCAndAltKeys) {
  Pty pty;
  auto term = openOn(pty);
  ASSERT_NE(term, nullptr);
  // Five bytes make four events: with ISIG off, 0x03 arrives as a key instead of raising SIGINT,
  // and Escape followed by q is one key with alt set.
  pty.type("qQ\x03");
  pty.type("\x1bq");
  std::vector<InputEvent> events;
  for (int i = 0; i < 500 && events.size() < 4; ++i) {
    std::this_thread::sleep_for(10ms);
    term->drain(events);
  }
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].key.code, 'q');
  EXPECT_EQ(events[1].key.code, 'Q');
  EXPECT_EQ(events[2].key.code, keyCtrlC);
  EXPECT_EQ(events[3].key.code, 'q');
  EXPECT_TRUE(events[3].key.alt);
}

TEST(Terminal, AWindowChangeIsAnEventAndTheNextShowRedrawsAtTheNewSize) {
  Pty pty;
  auto term = openOn(pty);
  ASSERT_NE(term, nullptr);
  CellBuffer buf(109, 24);
  buf.put(90, 2, U'R', colorWhite, 0);
  buf.put(3, 2, U'L', colorWhite, 0);
  term->show(buf);
  // Column 90 lies outside the 80 columns, so R must not appear until the terminal has grown.
  EXPECT_EQ(pty.take().find('R'), std::string::npos);

  winsize ws{};
  ws.ws_row = 30;
  ws.ws_col = 120;
  ioctl(pty.slave(), TIOCSWINSZ, &ws);
  // The pty is not this process's controlling terminal, so the size change alone sends it no
  // signal.
  raise(SIGWINCH);
  std::vector<InputEvent> events;
  term->drain(events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, InputEvent::Kind::resize);
  term->resize();
  EXPECT_EQ(term->width(), 120);
  term->show(buf);
  std::string redrawn = pty.waitFor("R");
  EXPECT_NE(redrawn.find('R'), std::string::npos);
  // L was already on the screen and has not changed; seeing it again shows a full redraw and not
  // just the changed cells.
  EXPECT_NE(redrawn.find('L'), std::string::npos);

  ws.ws_row = 5;
  ws.ws_col = 10;
  ioctl(pty.slave(), TIOCSWINSZ, &ws);
  term->resize();
  term->show(buf);  // much smaller than the buffer: cut, no crash
  EXPECT_EQ(term->width(), 10);
}

TEST(Terminal, RestoreNowPutsTheTerminalBackOnceAndNothingIsDrawnAfter) {
  Pty pty;
  const termios before = pty.mode();
  auto term = openOn(pty);
  ASSERT_NE(term, nullptr);
  pty.take();
  // Called while term is still alive, as an exit from elsewhere in the program would do.
  restoreTerminalNow();
  std::string restored = pty.waitFor("\x1b[H\x1b[2J");
  EXPECT_NE(restored.find(rmcup), std::string::npos);
  EXPECT_NE(restored.find("\x1b[?25h"), std::string::npos);  // cursor back
  EXPECT_EQ(pty.mode().c_lflag, before.c_lflag);
  restoreTerminalNow();
  CellBuffer buf(10, 1);
  buf.put(0, 0, U'X', 0, 0);
  term->show(buf);
  term.reset();
  // Covers the second restore, the show() and the destructor together: none of them may write a
  // byte once the terminal has been given back.
  EXPECT_EQ(pty.take(), "");
}

// Runs `body` in a child process on `pty` and returns its wait status.
template <class F>
int inChild(F body) {
  // Only the calling thread is copied by fork, so the pty's reader keeps running in the parent and
  // collects what the child writes.
  pid_t pid = fork();
  if (pid == 0) {
    body();
    // _exit skips the exit handlers and static destructors that the child has inherited from the
    // test program.
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST(Terminal, AFatalSignalRestoresTheTerminalFirst) {
  for (int sig : {SIGTERM, SIGSEGV}) {
    Pty pty;
    const termios before = pty.mode();
    int status = inChild([&] {
      // The handler is looked up before the terminal opens. Status 77 tells the parent to pass
      // over this signal; 3 means that the terminal did not open and 4 that the signal did not end
      // the process, and both fail the check on WIFSIGNALED.
      struct sigaction old {};
      sigaction(sig, nullptr, &old);
      if (old.sa_handler != SIG_DFL) _exit(77);  // a sanitizer owns it
      auto term = openOn(pty);
      if (!term) _exit(3);
      raise(sig);
      _exit(4);
    });
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) continue;
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    // The process must still die of the signal itself, so that its parent sees the true cause
    // after the restore.
    EXPECT_EQ(WTERMSIG(status), sig);
    pty.waitFor(rmcup);
    EXPECT_EQ(pty.mode().c_lflag, before.c_lflag) << sig;
  }
}

TEST(Terminal, AnExitFromAnotherThreadRestoresTheTerminalBeforeItsMessage) {
  Pty pty;
  const termios before = pty.mode();
  int status = inChild([&] {
    auto term = openOn(pty);
    if (!term) _exit(3);
    kestrun::run::setBeforeExit(&restoreTerminalForExit);
    dup2(pty.slave(), 1);  // the exit's message goes to the same screen
    // The main thread waits in join() with term still open, so its destructor cannot be what
    // restores the terminal: the hook set above has to do it.
    std::thread([] { kestrun::run::exitWith(kestrun::Failure::wrong("stopped")); }).join();
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::string out = pty.waitFor("[stopped]");
  auto restored = out.find(rmcup);
  ASSERT_NE(restored, std::string::npos);
  // The search starts at rmcup, so a message printed on the alternate screen, where it would
  // vanish, does not count.
  EXPECT_NE(out.find("[stopped]", restored), std::string::npos);
  EXPECT_EQ(pty.mode().c_lflag, before.c_lflag);
}

}  // namespace
