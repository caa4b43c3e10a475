// The process-wide random source. Draws from many threads are serialised.
#pragma once

#include <cstdint>

namespace kestrun::cli {

void seedRandom(std::uint64_t seed);

// Uniform integer in [min, max); the caller guarantees max > min.
std::int64_t RandInt(std::int64_t min, std::int64_t max);

// Uniform integer in [0, n); n > 0.
std::uint64_t randBelow(std::uint64_t n);

}  // namespace kestrun::cli
