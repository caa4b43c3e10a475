// The dashboard's run: the terminal opened, the board shown at each tick and key, then closed.
#include "dashboard/dashboard.h"

namespace kestrun::dashboard {

// Opens the terminal, fits a board to its width and hands both to the event loop, which calls back
// here for ticks, keys and resizes. Ticks and resizes change the board's buffer first and then
// show it. If the terminal cannot be opened, the error text is returned and no board is made.
DashboardRun runDashboard(const DashboardSources& sources, LoopStop& stop,
                          const TerminalOptions& terminalOptions) {
  DashboardRun run;
  auto opened = Terminal::open(terminalOptions);
  if (!opened) {
    run.end = DashboardRun::End::terminalError;
    run.error = opened.error().text;
    return run;
  }
  std::unique_ptr<Terminal> terminal = std::move(*opened);
  Dashboard board(sources);
  board.fitWidth(terminal->width());
  LoopHandlers handlers;
  handlers.tick = [&](std::int64_t count) {
    board.tick(count);
    terminal->show(board.buffer());
  };
  handlers.key = [&](const Key& k) { return board.key(k); };
  handlers.resize = [&] {
    terminal->resize();
    board.fitWidth(terminal->width());
    terminal->show(board.buffer());
  };
  LoopEnd end = runEventLoop(*terminal, stop, handlers);
  terminal.reset();
  // A quit key also counts as interrupted.
  run.end = end == LoopEnd::stopped ? DashboardRun::End::ended : DashboardRun::End::interrupted;
  return run;
}

}  // namespace kestrun::dashboard
