// The load plan: the scenario's steps with what can be made of them before the load.
#include "load/plan.h"

#include "scenario/scenario.h"
#include "text/origin.h"

namespace kestrun::load {

namespace {

// The entry's request without its body.
void buildHead(net::Request& req, const scenario::Entry& e, const scenario::EX& ex) {
  req.url = e.Request.Url;
  req.method = e.Request.Method;
  for (const auto& h : e.Request.Headers) req.setHeader(h.Name, h.Value);
  if (!ex.Connection.empty()) req.setHeader("Connection", ex.Connection);
  if (!ex.Useragent.empty()) req.setHeader("User-Agent", ex.Useragent);
}

}  // namespace

void fillBody(net::Request& req, const scenario::Entry& e, const scenario::EX& ex) {
  // The client writes Content-Length from the body it sends.
  if (!e.Request.PostData.Text.empty())
    req.setBody(scenario::ParseForDict(e.Request.PostData.Text, ex));
}

void buildRequest(net::Request& req, const scenario::Entry& e, const scenario::EX& ex) {
  buildHead(req, e, ex);
  fillBody(req, e, ex);
}

namespace {

// What a step sends apart from its body and cookies is the same every time, unless the
// session's variables go into it.
void prepare(PlannedStep& step, const scenario::HARex& cfg, const session::SessionPlan* plan) {
  const bool variables = plan != nullptr && plan->substitutes();
  auto hasVariable = [&](std::string_view s) {
    return variables && session::usesVariables(s, *plan);
  };
  const std::string& text = step.entry->Request.PostData.Text;
  // Dictionaries fill only text with an at sign.
  step.bodyAsRecorded = text.find('@') == std::string::npos && !hasVariable(text);
  net::Request req;
  // A body made per request is not filled here: its dictionaries' picks belong to the sends.
  buildHead(req, *step.entry, cfg.Ex);
  if (step.bodyAsRecorded) req.body = text;
  if (variables) {
    if (hasVariable(req.url)) return;
    for (const auto& h : req.headers)
      if (hasVariable(h.second)) return;
    for (const auto& c : req.cookies)
      if (hasVariable(c.second)) return;
  }
  step.head = net::prepareHead(req);
}

}  // namespace

Result<Plan> makePlan(const scenario::HARex& cfg, const session::DataSet* data) {
  Plan plan;
  plan.cfg = &cfg;
  auto session = session::makeSessionPlan(cfg, data);
  if (!session) return session.error();
  if (session->active())
    plan.session = std::make_shared<const session::SessionPlan>(std::move(*session));
  plan.steps.reserve(cfg.Log.Entries.size());
  for (std::size_t i = 0; i < cfg.Log.Entries.size(); ++i) {
    const scenario::Entry& e = cfg.Log.Entries[i];
    PlannedStep step;
    step.entry = &e;
    if (!e.Xpath.empty()) {
      xpath::CompileResult c = xpath::compile(e.Xpath);
      if (!c.path)
        return Failure::wrong("Wrong scenario  entry " + std::to_string(i + 1) + ": " + c.error);
      step.xpath = std::move(c.path);
    }
    if (plan.session) {
      step.session = plan.session.get();
      step.bodyPlace = session::bodyPlace(e.Request.PostData.MimeType);
      if (!plan.session->rules[i].empty()) step.extract = &plan.session->rules[i];
    }
    prepare(step, cfg, plan.session.get());
    plan.steps.push_back(std::move(step));
  }
  return plan;
}

Result<Plan> makePlan(const scenario::HARex& cfg,
                      const std::vector<std::chrono::nanoseconds>& recordedWaits,
                      const session::DataSet* data, const std::vector<std::string>& recordedUrls,
                      const scenario::ReplayMode& replay) {
  Result<Plan> plan = makePlan(cfg, data);
  if (!plan) return plan;
  if (recordedWaits.size() == plan->steps.size())
    for (std::size_t i = 0; i < recordedWaits.size(); ++i)
      plan->steps[i].recordedWait = recordedWaits[i];
  if (plan && plan->session && plan->session->cookies &&
      recordedUrls.size() == plan->steps.size()) {
    for (std::size_t i = 0; i < recordedUrls.size(); ++i) {
      const auto recorded = session::originOf(recordedUrls[i]);
      const auto sent = session::originOf(plan->steps[i].entry->Request.Url);
      if (recorded && sent && recorded->host != sent->host)
        plan->steps[i].recordedHost = recorded->host;
    }
  }
  plan->replay = replay;
  for (auto& step : plan->steps) step.http2 = scenario::wantsHttp2(replay.http, *step.entry);
  if (replay.recordedConcurrency) {
    std::vector<const scenario::Entry*> entries;
    for (const auto& step : plan->steps) entries.push_back(step.entry);
    plan->groupStarts = scenario::recordedGroups(entries);
    for (auto& step : plan->steps) {
      auto o = text::urlOrigin(step.entry->Request.Url);
      step.origin = o ? o->origin.text() : step.entry->Request.Url;
    }
  }
  return plan;
}

}  // namespace kestrun::load
