// How the process ends: exitWith for every failure, endProcess for a status.
// Internal to src/run: not for use outside it.
// Both may be called from any thread and never return; no clean-up of other tasks runs.
#pragma once

#include <functional>
#include <string_view>

#include "base/result.h"

namespace kestrun::run {

// Ends the process with the exit that matches the failure's kind (base/result.h). An
// interruption ends it within about 300 ms whatever standard output does (a pipe nobody
// reads, a thread blocked writing to one): "INTERRUPTED" is printed only if it gets through
// by then.
[[noreturn]] void exitWith(const Failure& failure);

// With thresholds given, an interruption has no verdict: it then ends with status 4 and
// "interrupted: thresholds not judged" on standard error, so that a cancelled CI job cannot
// pass its gate; otherwise with status 0. Set once the thresholds are known.
void setThresholdsGiven(bool given);

// Runs the shutdown list, flushes standard output and error and ends the process with
// `status`. The first caller wins; a later caller from another thread blocks until the
// process is gone. `complete` is false for an interruption: the steps for a normal end only
// are skipped then, as the main thread may still be inside them, and the process ends as the
// interruption of exitWith does (without its line), even while another exit is stuck.
[[noreturn]] void endProcess(int status, bool complete = true);

// The shutdown list: steps run in the reverse order of their registration when the process
// ends, before standard output and error are flushed. A step registered with
// onFailure = false (closing the script state, say) runs at a normal end only.
// Registered from the main thread during start-up.
void atProcessEnd(std::function<void()> step, bool onFailure = true);

// Run before any exit writes its message (the dashboard restores the terminal with it).
// Set from the main thread; cleared with nullptr.
void setBeforeExit(void (*hook)());

// The invocation name shown in the usage listing (argv[0]).
void setProgramName(std::string_view name);

}  // namespace kestrun::run
