#include "load/plan.h"

namespace kestrun::load {

std::string PlanError::text() const {
  return "entry " + std::to_string(entry) + ": " + message;
}

std::variant<Plan, PlanError> makePlan(const scenario::HARex& cfg) {
  Plan plan;
  plan.cfg = &cfg;
  plan.steps.reserve(cfg.Log.Entries.size());
  for (std::size_t i = 0; i < cfg.Log.Entries.size(); ++i) {
    const scenario::Entry& e = cfg.Log.Entries[i];
    PlannedStep step{&e, std::nullopt};
    if (!e.Xpath.empty()) {
      xpath::CompileResult c = xpath::compile(e.Xpath);
      if (!c.path) return PlanError{i + 1, c.error};
      step.xpath = std::move(c.path);
    }
    plan.steps.push_back(std::move(step));
  }
  return plan;
}

}  // namespace kestrun::load
