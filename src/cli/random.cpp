/*
 * Draws from one 64-bit Mersenne Twister shared by all threads under a mutex; without seedRandom
 * it starts from seed 1 and yields the same sequence in each run.
 */
#include "cli/random.h"

#include <mutex>
#include <random>

namespace kestrun::cli {
namespace {
std::mutex randomMutex;
std::mt19937_64 source{1};
}  // namespace

void seedRandom(std::uint64_t seed) {
  std::lock_guard lock(randomMutex);
  source.seed(seed);
}

std::uint64_t randBelow(std::uint64_t n) {
  std::uniform_int_distribution<std::uint64_t> dist(0, n - 1);
  std::lock_guard lock(randomMutex);
  return dist(source);
}

// Subtracting as unsigned keeps a span wider than int64_t from overflowing.
std::int64_t RandInt(std::int64_t min, std::int64_t max) {
  return min + static_cast<std::int64_t>(
                   randBelow(static_cast<std::uint64_t>(max) - static_cast<std::uint64_t>(min)));
}

}  // namespace kestrun::cli
