// Think times: the range of -sleep, and the recorded gaps between entries as waits.
#include "scenario/think_time.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "scenario/json_text.h"
#include "scenario/scenario.h"

namespace kestrun::scenario {

SleepRange sleepRange(std::int64_t sleep) {
  // Beyond this a think time is forever anyway, and the arithmetic stays in range.
  constexpr std::int64_t mostSeconds = 1'000'000'000;
  if (sleep <= 0) return {};
  sleep = std::min(sleep, mostSeconds);
  const auto low = static_cast<std::int64_t>(static_cast<float>(sleep) / 1.5f);
  return {low, low + sleep};
}

std::chrono::nanoseconds secondsToWait(double seconds) {
  constexpr double most = 1e9;  // seconds
  // The negated test sends NaN to zero as well.
  if (!(seconds > 0)) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(std::llround(std::min(seconds, most) * 1e9));
}

std::vector<std::chrono::nanoseconds> recordedWaits(const std::vector<const Entry*>& steps,
                                                    std::chrono::nanoseconds cap) {
  std::vector<std::chrono::nanoseconds> waits(steps.size(), std::chrono::nanoseconds(0));
  std::optional<std::int64_t> previousEnd;  // nanoseconds since 1970
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Entry& e = *steps[i];
    const auto start = json::parseDateTime(e.StartedDateTime);
    // Only idle time counts: a start at 0 s that took 400 ms and a next start at 2 s give 1.6 s,
    // before the cap. Overlapping entries wait zero.
    if (start && previousEnd && start->unixNanos > *previousEnd)
      waits[i] = std::min(cap, std::chrono::nanoseconds(start->unixNanos - *previousEnd));
    // An entry without a readable start breaks the chain, so the one after it waits zero as well.
    previousEnd.reset();
    if (start) {
      // Time is in milliseconds; a negative, infinite or NaN value counts as none.
      const double tookMs = std::isfinite(e.Time) && e.Time > 0 ? e.Time : 0.0;
      previousEnd = start->unixNanos + std::llround(std::min(tookMs, 1e12) * 1e6);
    }
  }
  return waits;
}

}  // namespace kestrun::scenario
