// The dashboard as the run starts it: a terminal it cannot open ends it with one line.
#include "dashboard/dashboard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "dashboard/event_loop.h"

namespace kestrun::dashboard {
namespace {

TEST(RunDashboard, AnOutputThatIsNoTerminalEndsItWithTheReasonAndNothingShown) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  LoopStop stop;
  SampleBuffer samples;
  DashboardSources sources;
  sources.samples = &samples;
  const DashboardRun run = runDashboard(sources, stop, {p[0], p[1], "xterm-256color"});
  EXPECT_EQ(run.end, DashboardRun::End::terminalError);
  EXPECT_EQ(run.error, "cannot open the terminal file descriptor " + std::to_string(p[1]) +
                           ": not a terminal");
  close(p[1]);
  char byte;
  EXPECT_EQ(read(p[0], &byte, 1), 0);  // not one byte was written
  close(p[0]);
}

}  // namespace
}  // namespace kestrun::dashboard
