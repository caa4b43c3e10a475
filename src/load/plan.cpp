#include "load/plan.h"

namespace kestrun::load {

Result<Plan> makePlan(const scenario::HARex& cfg) {
  Plan plan;
  plan.cfg = &cfg;
  auto session = session::makeSessionPlan(cfg);
  if (!session) return session.error();
  if (session->active())
    plan.session = std::make_shared<const session::SessionPlan>(std::move(*session));
  plan.steps.reserve(cfg.Log.Entries.size());
  for (std::size_t i = 0; i < cfg.Log.Entries.size(); ++i) {
    const scenario::Entry& e = cfg.Log.Entries[i];
    PlannedStep step{&e, std::nullopt, {}};
    if (!e.Xpath.empty()) {
      xpath::CompileResult c = xpath::compile(e.Xpath);
      if (!c.path)
        return Failure::wrong("Wrong scenario  entry " + std::to_string(i + 1) + ": " + c.error);
      step.xpath = std::move(c.path);
    }
    if (plan.session) {
      step.session = plan.session.get();
      if (!plan.session->rules[i].empty()) step.extract = &plan.session->rules[i];
    }
    plan.steps.push_back(std::move(step));
  }
  return plan;
}

Result<Plan> makePlan(const scenario::HARex& cfg,
                      const std::vector<std::chrono::nanoseconds>& recordedWaits) {
  Result<Plan> plan = makePlan(cfg);
  if (plan && recordedWaits.size() == plan->steps.size())
    for (std::size_t i = 0; i < recordedWaits.size(); ++i)
      plan->steps[i].recordedWait = recordedWaits[i];
  return plan;
}

}  // namespace kestrun::load
