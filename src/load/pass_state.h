// What one pass of a virtual user carries from step to step besides its result record.
// Internal to src/load: not for use outside it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "net/client.h"
#include "session/session.h"

namespace kestrun::load {

struct PassState {
  // The pass's cookie jar and variables; made by its first step when the scenario has a
  // session, absent otherwise.
  std::unique_ptr<session::Pass> session;
  // Open workload: when the next step is due to begin (its think time still ahead), first the
  // pass's scheduled start, then each step's end. Absent in the closed model.
  std::optional<std::chrono::steady_clock::time_point> due;
  // The load thread the pass runs on (its number among the scheduler's executors): what it
  // touches per request is that thread's own.
  unsigned thread = 0;
  // The pass's HTTP/2 connections, one per origin, when its steps use HTTP/2.
  net::UserConnections* connections = nullptr;
};

}  // namespace kestrun::load
