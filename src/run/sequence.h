// The run sequence: start-up, the intro script, the load behind the dashboard or in the
// foreground, then the outro script and the reports. The only code on the main thread.
#pragma once

#include "base/result.h"

namespace kestrun::run {

// Runs the whole program and ends the process.
[[noreturn]] void runSequence(int argc, char** argv);

// Ends the process with the exit that matches the failure: the bracketed line (status 1),
// the bracketed line with the usage listing (status 2), or "kestrun: text" (status 2).
[[noreturn]] void exitWith(const Failure& failure);

}  // namespace kestrun::run
