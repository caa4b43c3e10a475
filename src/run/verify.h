// -correlate verify: the scenario sent once as one user to the mapped test environment, its
// failing steps and the values the recording does not carry found, their rules applied in
// memory, and sent again, round after round.
#pragma once

#include <cstdio>

#include "base/result.h"
#include "cli/settings.h"

namespace kestrun::run {

// Refuses without a host map; sends only to mapped origins. With `write`, the rules found are
// written into the scenario file as -correlate write does.
Result<void> verifyCorrelation(const cli::Settings& settings, bool write, std::FILE* out);

}  // namespace kestrun::run
