// Internal to src/run: not for use outside it.
// Limits of the process that the run raises at start-up.
#pragma once

#include <cstdint>

namespace kestrun::run {

// Raises the open-files soft limit to the hard limit (many users need many sockets) and
// returns the limit in force afterwards.
std::uint64_t raiseOpenFilesLimit();

}  // namespace kestrun::run
