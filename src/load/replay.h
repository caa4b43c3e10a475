// One pass of the scenario as one user, on the calling thread, keeping every response.
// A check of the scenario against a test environment compares them with the recording.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "load/plan.h"

namespace kestrun::load {

struct ReplayedStep {
  bool sent = false;    // a response came (not unsent for a variable, no network failure)
  bool passed = false;  // as the load would judge it
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // as received
};

// Sends the plan's steps once, in order, without think times. One result per step.
std::vector<ReplayedStep> replayOnce(const Plan& plan, std::chrono::seconds readTimeout,
                                     std::chrono::seconds writeTimeout);

}  // namespace kestrun::load
