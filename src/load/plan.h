// A scenario made ready to replay: each entry with its XPath expression compiled once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "scenario/model.h"
#include "xpath/xpath.h"

namespace kestrun::load {

struct PlannedStep {
  const scenario::Entry* entry = nullptr;
  std::optional<xpath::Path> xpath;  // set when the entry has an expression
};

struct Plan {
  const scenario::HARex* cfg = nullptr;
  std::vector<PlannedStep> steps;
};

// `cfg` must outlive the plan. The first entry whose expression does not compile fails it:
// "Wrong scenario  entry <n>: <compile error>", n counting from 1.
Result<Plan> makePlan(const scenario::HARex& cfg);

}  // namespace kestrun::load
