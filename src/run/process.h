// The objects that live as long as the process, in one place.
// Internal to src/run: not for use outside it.
// Created on first use, never destroyed (the process ends through run::endProcess without running
// destructors).
//
// Two more process-wide facilities stay beside the code that owns them: the random source
// (base/random.h, draws serialised by its own lock) and the exit state (run/exits.h: the
// shutdown list and the one-exit-wins lock).
#pragma once

#include "cli/settings.h"
#include "dashboard/sample_feed.h"
#include "load/registry.h"

namespace kestrun::run {

struct Process {
  // Written by the main thread during start-up only; read-only afterwards.
  cli::Settings settings;
  // Guarded by its own read-write lock.
  load::ResultRegistry allResults;
  // Many producers (the steps), one consumer (the sample reader); guarded by its own lock.
  dashboard::SampleQueue chResultsUI;
  // Shared by the sample reader and the dashboard's refresh under its own lock.
  dashboard::SampleBuffer buffResultsUI;
};

Process& process();

}  // namespace kestrun::run
