// The live dashboard as the run sequence sees it.
// dashboard shows the load as it runs on a full-screen terminal: open the terminal, show the five
// widgets once a second until the load is over or the user quits, and put the terminal back.
// May use: base, text.
#pragma once

#include <string>

#include "dashboard/board.h"
#include "dashboard/event_loop.h"
#include "dashboard/terminal.h"

namespace kestrun::dashboard {

struct DashboardRun {
  enum class End {
    ended,          // the load stopped the loop
    interrupted,    // q, Q or Ctrl+C, or LoopStop::interrupt()
    terminalError,  // the terminal could not be opened; nothing was shown
  };
  End end = End::ended;
  std::string error;  // with terminalError: one line naming the device and the reason
};

// Runs the dashboard on the calling thread. The terminal is closed and restored before it
// returns. `stop` may be signalled from any thread, also before this is called.
DashboardRun runDashboard(const DashboardSources& sources, LoopStop& stop,
                          const TerminalOptions& terminal);

}  // namespace kestrun::dashboard
