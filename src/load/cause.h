// Which failure cause a transport error stands for.
// Internal to src/load: not for use outside it.
#pragma once

#include <boost/system/error_code.hpp>

#include "results/causes.h"
#include "session/session.h"

namespace kestrun::load {

results::Cause transportCause(const boost::system::error_code& ec);

// The cause of a step left unsent because a rule ran and set nothing, for this reason.
results::Cause unsetCause(session::Miss miss);

}  // namespace kestrun::load
