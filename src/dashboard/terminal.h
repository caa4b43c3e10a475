// The full-screen terminal on ncursesw: shows a CellBuffer, reads keys and window changes.
// Only the cells that changed are written. One terminal may be open at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "dashboard/cells.h"
#include "dashboard/event_loop.h"

namespace kestrun::dashboard {

struct TerminalOptions {
  int inFd = 0;      // keys; when not a terminal, the controlling terminal is used instead
  int outFd = 1;     // the screen
  std::string term;  // terminal type (the TERM variable); empty when unset
};

class Terminal : public InputSource {
 public:
  // Switches to full-screen mode: keys without echo or line editing, Ctrl+C as a key,
  // cursor hidden, default colours, a blank screen. Fails (fatal) with one line naming the
  // device and the reason.
  static Result<std::unique_ptr<Terminal>> open(const TerminalOptions& options);

  // Closes: clears the screen, homes the cursor and restores the terminal's modes.
  ~Terminal() override;
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Writes the cells that differ from the previous show; cells beyond the window are cut.
  void show(const CellBuffer& buffer);
  // Takes the window's new size; the next show redraws every cell.
  void resize();
  int width() const;
  int height() const;

  std::vector<int> fds() const override;
  void drain(std::vector<InputEvent>& out) override;

  struct State;

 private:
  explicit Terminal(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

// Switches the character type (LC_CTYPE) to UTF-8 if it is not already: ncursesw writes UTF-8
// only then. Terminal::open does it too; calling it before other threads start keeps the
// change away from them.
void useUtf8CharacterType();

// Puts the terminal of an open Terminal back the way it was found (cursor, modes, normal
// screen, cleared) at once, without ncurses. Async-signal-safe; does nothing when none is
// open or when it has already run. For process exits and fatal signals: nothing is drawn
// after it.
void restoreTerminalNow();

// The same for a process exit called from any thread: waits briefly for a drawing in
// progress to finish first. A plain function, so it can be set as the exit hook.
void restoreTerminalForExit();

}  // namespace kestrun::dashboard
