// What no run can produce: a summary's figures checked against each other.
// This comes before a merge adds them up, so that a forged or damaged shard is refused instead of
// giving wrong figures.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "results/summary.h"

namespace kestrun::results {

// Fails (wrong) with what is inconsistent ("totals.requests 5 is not step_ok 2 + step_bad 2")
// when the summary cannot come from a run: histogram buckets that disagree with their count,
// extremes or sum; totals that contradict each other; negative or non-finite times.
Result<void> checkConsistent(const Summary& s);

// Fails (wrong) naming the first figure whose sum over the summaries would overflow.
Result<void> checkSumsFit(const std::vector<const Summary*>& parts);

}  // namespace kestrun::results
