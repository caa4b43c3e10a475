// A scenario made ready to replay: each entry with its XPath expression compiled once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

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

// The first entry whose expression does not compile; `entry` counts from 1.
struct PlanError {
  std::size_t entry = 0;
  std::string message;
  std::string text() const;  // "entry <n>: <compile error>"
};

// `cfg` must outlive the plan.
std::variant<Plan, PlanError> makePlan(const scenario::HARex& cfg);

}  // namespace kestrun::load
