// The processor count from the affinity mask and the cgroup v2 or v1 CPU quota.
#include "cli/cpu.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace kestrun::cli {
namespace {

std::optional<long long> number(std::string_view s) {
  long long n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The cgroup path of a controller from /proc/self/cgroup ("0::/a/b" for v2, "4:cpu,cpuacct:/a"
// for v1); nullopt when the process is in no such hierarchy.
std::optional<std::string> cgroupPath(bool v2) {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    auto first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    if (v2 && controllers.empty()) return path;
    if (!v2) {
      std::stringstream names(controllers);
      for (std::string name; std::getline(names, name, ',');)
        if (name == "cpu") return path;
    }
  }
  return std::nullopt;
}

// The smallest quota from `dir`'s cgroup up to the hierarchy's root (a parent's quota binds its
// children too). Inside a container the process's own path may not exist below `base`; the
// root's file then holds the container's quota.
template <class Read>
unsigned smallestUpwards(const std::string& base, std::string path, Read read) {
  unsigned best = 0;
  for (;;) {
    unsigned q = read(base + path);
    if (q != 0 && (best == 0 || q < best)) best = q;
    if (path.empty() || path == "/") break;
    auto slash = path.find_last_of('/');
    path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
  }
  return best;
}

}  // namespace

std::string cpuCountText(const char* variable, unsigned machine) {
  if (variable != nullptr && *variable != '\0') return variable;
  return std::to_string(machine);
}

unsigned allowedProcessors() {
  // The set grows until it holds every processor the kernel knows (more than 1,024 exist).
  for (std::size_t cpus = 1024; cpus <= (1u << 20); cpus *= 2) {
    std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    std::vector<unsigned char> storage(bytes);
    auto* set = reinterpret_cast<cpu_set_t*>(storage.data());
    if (sched_getaffinity(0, bytes, set) == 0) {
      int n = CPU_COUNT_S(bytes, set);
      if (n > 0) return static_cast<unsigned>(n);
      break;
    }
    if (errno != EINVAL) break;
  }
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

unsigned quotaProcessors(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  long long whole = quota / period + (quota % period != 0 ? 1 : 0);
  return static_cast<unsigned>(std::min<long long>(whole, maxWorkerThreads));
}

unsigned quotaProcessors(std::string_view cpuMax) {
  auto space = cpuMax.find(' ');
  if (space == std::string_view::npos) return 0;
  auto quota = number(cpuMax.substr(0, space));
  auto period = number(cpuMax.substr(space + 1));
  if (!quota || !period) return 0;  // "max": no quota
  return quotaProcessors(*quota, *period);
}

unsigned cgroupQuotaProcessors() {
  if (auto path = cgroupPath(true)) {
    unsigned q = smallestUpwards("/sys/fs/cgroup", *path, [](const std::string& dir) {
      return quotaProcessors(firstLine(dir + "/cpu.max"));
    });
    if (q != 0) return q;
  }
  if (auto path = cgroupPath(false)) {
    return smallestUpwards("/sys/fs/cgroup/cpu", *path, [](const std::string& dir) {
      auto quota = number(firstLine(dir + "/cpu.cfs_quota_us"));
      auto period = number(firstLine(dir + "/cpu.cfs_period_us"));
      return quota && period ? quotaProcessors(*quota, *period) : 0u;
    });
  }
  return 0;
}

const std::string& GetCPUCount() {
  static const std::string text = cpuCountText(std::getenv(maxProcsVariable), allowedProcessors());
  return text;
}

unsigned workerThreadCount(const char* v, unsigned allowed, unsigned quota) {
  if (v != nullptr && *v != '\0') {
    std::string_view s(v);
    unsigned n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec == std::errc() && p == s.data() + s.size() && n > 0)
      return std::min(n, maxWorkerThreads);
  }
  unsigned n = std::max(allowed, 1u);
  if (quota != 0) n = std::min(n, quota);
  return std::min(n, maxWorkerThreads);
}

unsigned workerThreads() {
  return workerThreadCount(std::getenv(maxProcsVariable), allowedProcessors(),
                           cgroupQuotaProcessors());
}

unsigned checkThreads() {
  return std::min(workerThreads(), 4u);
}

}  // namespace kestrun::cli
