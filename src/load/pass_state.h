// What one pass of a virtual user carries from step to step besides its result record.
#pragma once

#include <memory>

#include "session/session.h"

namespace kestrun::load {

struct PassState {
  // The pass's cookie jar and variables; made by its first step when the scenario has a
  // session, absent otherwise.
  std::unique_ptr<session::Pass> session;
};

}  // namespace kestrun::load
