// -correlate verify: the scenario sent as one user to the test environment, round after round.
// Internal to src/run: not for use outside it.
// Each round sends it to the mapped test environment, finds its failing steps and the values the
// recording does not carry, and applies their rules in memory for the next round.
#pragma once

#include <cstdio>

#include "base/result.h"
#include "cli/settings.h"

namespace kestrun::run {

// Refuses without a host map; sends only to mapped origins. With `write`, the rules found are
// written into the scenario file as -correlate write does.
Result<void> verifyCorrelation(const cli::Settings& settings, bool write, std::FILE* out);

}  // namespace kestrun::run
