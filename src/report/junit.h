// The run's verdicts as JUnit XML, the format CI systems show as test results.
// One test case per threshold and one per step; a failed threshold or a step with failures is a
// failure.
#pragma once

#include <string>

#include "results/summary.h"

namespace kestrun::report {

// `summary.thresholds` holds the verdicts already judged; `hostname` names the machine.
std::string junitText(const results::Summary& summary, const std::string& hostname);

}  // namespace kestrun::report
