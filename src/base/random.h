// The process-wide random source. Draws from many threads are serialised.
#pragma once

#include <cstdint>
#include <mutex>
#include <random>

namespace kestrun {

namespace detail {
struct RandomSource {
  std::mutex mu;
  std::mt19937_64 engine{1};  // guarded by mu
};
inline RandomSource randomSource;
}  // namespace detail

inline void seedRandom(std::uint64_t seed) {
  std::lock_guard lock(detail::randomSource.mu);
  detail::randomSource.engine.seed(seed);
}

// Uniform integer in [0, n); n > 0.
inline std::uint64_t randBelow(std::uint64_t n) {
  std::uniform_int_distribution<std::uint64_t> dist(0, n - 1);
  std::lock_guard lock(detail::randomSource.mu);
  return dist(detail::randomSource.engine);
}

// Uniform integer in [min, max); the caller guarantees max > min.
inline std::int64_t RandInt(std::int64_t min, std::int64_t max) {
  return min + static_cast<std::int64_t>(
                   randBelow(static_cast<std::uint64_t>(max) - static_cast<std::uint64_t>(min)));
}

}  // namespace kestrun
