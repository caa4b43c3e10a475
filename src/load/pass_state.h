// What one pass of a virtual user carries from step to step besides its result record.
#pragma once

#include <memory>

#include "results/recorder.h"
#include "session/session.h"

namespace kestrun::load {

struct PassState {
  // The pass's cookie jar and variables; made by its first step when the scenario has a
  // session, absent otherwise.
  std::unique_ptr<session::Pass> session;
  // Where the pass's steps note their outcomes, when recorded; the user's, reused pass after
  // pass.
  results::PassTally* tally = nullptr;
};

}  // namespace kestrun::load
