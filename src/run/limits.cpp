// The open-files limit raised, and the allocator's large blocks given back to the system.
#include "run/limits.h"

#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>

namespace kestrun::run {

std::uint64_t raiseOpenFilesLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit want = lim;
    want.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) return want.rlim_cur;
    // An unlimited hard limit cannot be the soft one: take the kernel's ceiling instead.
    if (std::FILE* f = std::fopen("/proc/sys/fs/nr_open", "r")) {
      unsigned long long ceiling = 0;
      if (std::fscanf(f, "%llu", &ceiling) == 1 && ceiling > lim.rlim_cur) {
        want.rlim_cur = static_cast<rlim_t>(ceiling);
        if (::setrlimit(RLIMIT_NOFILE, &want) == 0) lim.rlim_cur = want.rlim_cur;
      }
      std::fclose(f);
    }
  }
  return lim.rlim_cur;
}

void giveLargeBlocksBack() {
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

}  // namespace kestrun::run
