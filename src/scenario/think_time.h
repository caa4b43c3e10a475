// Think times taken from the recording.
// Internal to src/scenario: not for use outside it.
#pragma once

#include <chrono>
#include <vector>

#include "scenario/model.h"

namespace kestrun::scenario {

// The wait before each of `steps` (the entries that run, in replay order): the gap from the
// end of the step before it (its startedDateTime plus its time) to its own start, bounded by
// 0 and `cap`. The first step waits nothing, and so does a step when its own start or the
// previous step's does not read as an RFC 3339 date-time.
std::vector<std::chrono::nanoseconds> recordedWaits(const std::vector<const Entry*>& steps,
                                                    std::chrono::nanoseconds cap);

// Seconds as a wait, bounded to what the clock holds comfortably (about 30 years).
std::chrono::nanoseconds secondsToWait(double seconds);

}  // namespace kestrun::scenario
