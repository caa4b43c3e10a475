// The terminal on ncursesw, and its restore on every way out, signals included.
#include "dashboard/terminal.h"

#include <curses.h>
#include <fcntl.h>
#include <langinfo.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <term.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "dashboard/handles.h"

// term.h defines macros with short common names.
#undef lines
#undef columns

namespace kestrun::dashboard {
namespace {

// What a restore needs, prepared when the terminal opens so that a signal handler can use
// it without allocating or calling into ncurses.
struct RestoreState {
  std::atomic<bool> active{false};
  int inFd = -1;
  int outFd = -1;
  termios saved{};
  std::array<char, 512> seq{};
  std::size_t seqLen = 0;
};
RestoreState restoreState;

// Held while ncurses writes to the terminal, so that an exit from another thread does not
// restore the terminal in the middle of a drawing.
std::timed_mutex outputMutex;

int winchPipe[2] = {-1, -1};
struct sigaction oldWinch {};

// Signals that end the process by default: when the dashboard opens and nobody else
// handles them, they restore the terminal before doing what they would have done.
constexpr std::array<int, 9> endingSignals{SIGSEGV, SIGBUS, SIGFPE,  SIGILL, SIGABRT,
                                           SIGQUIT, SIGHUP, SIGTERM, SIGINT};
std::array<bool, endingSignals.size()> tookSignal{};

void onWinch(int) {
  int saved = errno;
  char b = 1;
  if (write(winchPipe[1], &b, 1) < 0) {
  }
  errno = saved;
}

void onEndingSignal(int sig) {
  restoreTerminalNow();
  // The action was reset on entry (SA_RESETHAND): raising again does what the signal does.
  raise(sig);
}

// Taken before ncurses starts: ncurses puts its own SIGINT/SIGTERM handler, which exits with
// status 1, on signals still at their default, and this way it leaves them to us.
void takeEndingSignals() {
  for (std::size_t i = 0; i < endingSignals.size(); ++i) {
    struct sigaction old {};
    sigaction(endingSignals[i], nullptr, &old);
    tookSignal[i] = !(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_DFL;
    if (!tookSignal[i]) continue;
    struct sigaction sa {};
    sa.sa_handler = onEndingSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigaction(endingSignals[i], &sa, nullptr);
  }
}

void giveBackEndingSignals() {
  for (std::size_t i = 0; i < endingSignals.size(); ++i) {
    if (!tookSignal[i]) continue;
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(endingSignals[i], &sa, nullptr);
  }
}

// Our own window-change handler while it lives, set before ncurses starts so that it keeps
// out of it: it wakes the loop, which then takes the new size on its own thread.
class WinchHandler {
 public:
  WinchHandler() {
    if (pipe(winchPipe) != 0) return;
    for (int fd : winchPipe) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    struct sigaction sa {};
    sa.sa_handler = onWinch;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &sa, &oldWinch);
    installed_ = true;
  }
  WinchHandler(const WinchHandler&) = delete;
  WinchHandler& operator=(const WinchHandler&) = delete;
  ~WinchHandler() {
    if (!installed_) return;
    sigaction(SIGWINCH, &oldWinch, nullptr);
    for (int& fd : winchPipe) close(std::exchange(fd, -1));
  }

 private:
  bool installed_ = false;
};

// The ending signals taken while it lives.
struct EndingSignalsTaken {
  EndingSignalsTaken() { takeEndingSignals(); }
  EndingSignalsTaken(const EndingSignalsTaken&) = delete;
  EndingSignalsTaken& operator=(const EndingSignalsTaken&) = delete;
  ~EndingSignalsTaken() { giveBackEndingSignals(); }
};

void writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void appendCap(const char* name) {
  char* s = tigetstr(const_cast<char*>(name));
  if (s == nullptr || s == reinterpret_cast<char*>(-1)) return;
  std::size_t n = std::strlen(s);
  if (restoreState.seqLen + n > restoreState.seq.size()) return;
  std::memcpy(restoreState.seq.data() + restoreState.seqLen, s, n);
  restoreState.seqLen += n;
}

std::string deviceName(int fd) {
  char name[256];
  if (ttyname_r(fd, name, sizeof name) == 0) return name;
  return fd == 1 ? "standard output" : "file descriptor " + std::to_string(fd);
}

std::string reason(int err) {
  return std::strerror(err);
}

bool utf8Locale() {
  const char* cs = nl_langinfo(CODESET);
  return cs != nullptr && std::strcmp(cs, "UTF-8") == 0;
}

}  // namespace

struct Terminal::State {
  // Released in reverse: the screen before the signals, the handler and the streams.
  UniqueFile in;
  UniqueFile out;
  std::optional<WinchHandler> winch;
  std::optional<EndingSignalsTaken> signals;
  UniqueScreen screen;
  int inFd = -1;
  int outFd = -1;
  bool colors = false;
  bool defaultColors = false;
  std::array<std::array<short, 9>, 9> pairs{};
  short nextPair = 1;
  std::vector<Cell> shown;
  int shownW = 0, shownH = 0;
  bool full = true;

  short pairFor(int fg, int bg) {
    if (!colors || fg > 8 || bg > 8 || (fg == 0 && bg == 0)) return 0;
    short& p = pairs[fg][bg];
    if (p == 0) {
      if (nextPair >= COLOR_PAIRS) return 0;
      auto map = [&](int c, short fallback) -> short {
        if (c == 0) return defaultColors ? -1 : fallback;
        return static_cast<short>(c - 1);
      };
      init_pair(nextPair, map(fg, COLOR_WHITE), map(bg, COLOR_BLACK));
      p = nextPair++;
    }
    return p;
  }

  void put(int x, int y, const Cell& c, bool cutWide) {
    wchar_t text[2] = {cutWide ? L' ' : static_cast<wchar_t>(c.ch), 0};
    attr_t attrs = A_NORMAL;
    if (c.fg & attrBold) attrs |= A_BOLD;
    if (c.fg & attrUnderline) attrs |= A_UNDERLINE;
    if (c.fg & attrReverse) attrs |= A_REVERSE;
    // Without colours a coloured background (a bar) still shows, in reverse.
    if (!colors && (c.bg & 0xff) != 0) attrs |= A_REVERSE;
    cchar_t cc;
    setcchar(&cc, text, attrs, pairFor(c.fg & 0xff, c.bg & 0xff), nullptr);
    mvwadd_wch(stdscr, y, x, &cc);
  }
};

Terminal::Terminal(std::unique_ptr<State> state) : s_(std::move(state)) {}

Result<std::unique_ptr<Terminal>> Terminal::open(const TerminalOptions& options) {
  const std::string device = deviceName(options.outFd);
  auto fail = [&](const std::string& why) {
    return Failure::fatal("cannot open the terminal " + device + ": " + why);
  };
  if (restoreState.active.load()) return fail("a dashboard is already open");
  if (!isatty(options.outFd)) return fail("not a terminal");
  if (options.term.empty()) return fail("TERM is not set");
  int err = 0;
  if (setupterm(options.term.c_str(), options.outFd, &err) != OK) {
    if (err == -1) return fail("the terminfo database could not be found");
    return fail("unknown terminal type \"" + options.term + "\" (no terminfo entry)");
  }
  del_curterm(cur_term);

  // Made first, so that a failure on the way gives back what was taken by its state's holders.
  std::unique_ptr<Terminal> terminal(new Terminal(std::make_unique<State>()));
  State& s = *terminal->s_;
  s.outFd = options.outFd;
  UniqueFd inFd(isatty(options.inFd) ? dup(options.inFd) : ::open("/dev/tty", O_RDWR | O_CLOEXEC));
  if (!inFd) return fail("no terminal to read keys from: " + reason(errno));
  s.inFd = inFd.get();
  termios saved{};
  if (tcgetattr(inFd.get(), &saved) != 0) return fail("cannot read its mode: " + reason(errno));

  useUtf8CharacterType();

  s.in = streamOver(inFd, "r");
  if (!s.in) return fail(reason(errno));
  UniqueFd outFd(dup(options.outFd));
  s.out = streamOver(outFd, "w");
  if (!s.out) return fail(reason(errno));

  s.winch.emplace();
  s.signals.emplace();
  s.screen.reset(newterm(options.term.c_str(), s.out.get(), s.in.get()));
  if (!s.screen) return fail("ncurses could not start on it");
  set_term(s.screen.get());
  raw();
  noecho();
  nonl();
  keypad(stdscr, TRUE);
  nodelay(stdscr, TRUE);
  leaveok(stdscr, TRUE);
  set_escdelay(25);
  curs_set(0);
  if (has_colors()) {
    s.colors = start_color() == OK;
    s.defaultColors = use_default_colors() == OK;
  }

  restoreState.inFd = s.inFd;
  restoreState.outFd = options.outFd;
  restoreState.saved = saved;
  restoreState.seqLen = 0;
  for (const char* cap : {"sgr0", "cnorm", "rmkx", "rmcup", "clear"}) appendCap(cap);
  restoreState.active.store(true);

  erase();
  refresh();
  return terminal;
}

Terminal::~Terminal() {
  std::lock_guard lock(outputMutex);
  // After an exit or a signal has restored the terminal, nothing more is written to it.
  if (restoreState.active.exchange(false)) {
    erase();
    refresh();
    endwin();
    static const char clearHome[] = "\x1b[H\x1b[2J";
    const char* clearSeq = tigetstr(const_cast<char*>("clear"));
    if (clearSeq == nullptr || clearSeq == reinterpret_cast<char*>(-1)) clearSeq = clearHome;
    writeAll(s_->outFd, clearSeq, std::strlen(clearSeq));
    tcsetattr(s_->inFd, TCSANOW, &restoreState.saved);
  }
  s_.reset();
}

void Terminal::show(const CellBuffer& buf) {
  std::lock_guard lock(outputMutex);
  if (!restoreState.active.load()) return;
  const int w = COLS, h = LINES;
  if (w != s_->shownW || h != s_->shownH) {
    s_->shownW = w;
    s_->shownH = h;
    s_->shown.assign(static_cast<std::size_t>(std::max(w, 0)) * std::max(h, 0), Cell{});
    s_->full = true;
  }
  const int maxY = std::min(h, buf.height()), maxX = std::min(w, buf.width());
  for (int y = 0; y < maxY; ++y) {
    for (int x = 0; x < maxX; ++x) {
      const Cell& c = buf.at(x, y);
      Cell& shown = s_->shown[static_cast<std::size_t>(y) * w + x];
      if (!s_->full && shown == c) continue;
      shown = c;
      if (c.ch == 0) continue;  // the right half of a wide character written with its left
      s_->put(x, y, c, charWidth(c.ch) == 2 && x + 1 >= w);
    }
  }
  s_->full = false;
  wnoutrefresh(stdscr);
  doupdate();
}

void Terminal::resize() {
  std::lock_guard lock(outputMutex);
  if (!restoreState.active.load()) return;
  winsize ws{};
  if (ioctl(s_->outFd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
    resizeterm(ws.ws_row, ws.ws_col);
  }
  erase();
  clearok(curscr, TRUE);
  s_->full = true;
}

int Terminal::width() const {
  return COLS;
}
int Terminal::height() const {
  return LINES;
}

std::vector<int> Terminal::fds() const {
  std::vector<int> fds{s_->inFd};
  if (winchPipe[0] >= 0) fds.push_back(winchPipe[0]);
  return fds;
}

void Terminal::drain(std::vector<InputEvent>& out) {
  char bytes[64];
  bool resized = false;
  while (winchPipe[0] >= 0 && read(winchPipe[0], bytes, sizeof bytes) > 0) resized = true;
  if (resized) out.push_back({InputEvent::Kind::resize, {}});
  for (;;) {
    wint_t wc = 0;
    int r = wget_wch(stdscr, &wc);
    if (r == ERR) break;
    if (r == KEY_CODE_YES) {
      if (wc == KEY_RESIZE) {
        if (!resized) out.push_back({InputEvent::Kind::resize, {}});
        resized = true;
      } else {
        out.push_back({InputEvent::Kind::key, {static_cast<int>(wc), false}});
      }
      continue;
    }
    Key k{static_cast<int>(wc), false};
    if (wc == keyEscape) {
      // Alt+key arrives as Escape followed at once by the key.
      wint_t next = 0;
      int r2 = wget_wch(stdscr, &next);
      if (r2 != ERR) k = {static_cast<int>(next), true};
    }
    out.push_back({InputEvent::Kind::key, k});
  }
}

void useUtf8CharacterType() {
  if (utf8Locale()) return;
  std::setlocale(LC_CTYPE, "");
  if (!utf8Locale()) std::setlocale(LC_CTYPE, "C.UTF-8");
}

void restoreTerminalNow() {
  if (!restoreState.active.exchange(false)) return;
  writeAll(restoreState.outFd, restoreState.seq.data(), restoreState.seqLen);
  tcsetattr(restoreState.inFd, TCSANOW, &restoreState.saved);
}

void restoreTerminalForExit() {
  if (!restoreState.active.load()) return;
  // Kept locked: nothing may be drawn between this restore and the end of the process.
  if (!outputMutex.try_lock_for(std::chrono::milliseconds(500))) {
    // A drawing that does not finish in time must not keep the process from ending.
  }
  restoreTerminalNow();
}

}  // namespace kestrun::dashboard
