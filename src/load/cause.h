// Internal to src/load: not for use outside it.
// Which failure cause a transport error stands for.
#pragma once

#include <boost/system/error_code.hpp>

#include "results/causes.h"

namespace kestrun::load {

results::Cause transportCause(const boost::system::error_code& ec);

}  // namespace kestrun::load
