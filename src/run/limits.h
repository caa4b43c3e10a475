// Limits of the process that the run raises at start-up.
// Internal to src/run: not for use outside it.
#pragma once

#include <cstdint>

namespace kestrun::run {

// Raises the open-files soft limit to the hard limit (many users need many sockets) and
// returns the limit in force afterwards.
std::uint64_t raiseOpenFilesLimit();

// Makes the allocator map every block of 1 MiB or more on its own, so that a large response
// body's memory goes back to the system when it is freed, on any load thread. glibc otherwise
// raises that threshold after the first large free (up to 32 MiB) and serves the next large
// blocks from per-thread arenas, which keep them: 20 users' 50 MB bodies left 240-290 MB
// resident on 18 threads, under 100 MB on 2. Small blocks, all of the request path's, are
// untouched.
void giveLargeBlocksBack();

}  // namespace kestrun::run
