/*
 * Derives a processor-count text and thread counts from one environment variable, falling back to
 * the machine's logical processors. The text repeats the variable unparsed, while the thread
 * counts need a whole positive number and are capped.
 */
#include "cli/cpu.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <thread>

namespace kestrun::cli {
namespace {
unsigned machineCount() {
  // The library may return 0 when it cannot tell.
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}
}  // namespace

std::string cpuCountText(const char* variable, unsigned machine) {
  if (variable != nullptr && *variable != '\0') return variable;
  return std::to_string(machine);
}

const std::string& GetCPUCount() {
  static const std::string text = cpuCountText(std::getenv(maxProcsVariable), machineCount());
  return text;
}

unsigned workerThreads() {
  const char* v = std::getenv(maxProcsVariable);
  if (v != nullptr && *v != '\0') {
    std::string_view s(v);
    unsigned n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The whole text must parse: "4x" stops early and falls back to the machine's count.
    if (ec == std::errc() && p == s.data() + s.size() && n > 0)
      return std::min(n, maxWorkerThreads);
  }
  return std::min(machineCount(), maxWorkerThreads);
}

unsigned checkThreads() {
  return std::min(workerThreads(), 4u);
}

}  // namespace kestrun::cli
