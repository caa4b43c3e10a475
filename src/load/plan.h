// A scenario made ready to replay: each entry with its XPath expression compiled once.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "net/message.h"
#include "net/prepared_head.h"
#include "scenario/model.h"
#include "scenario/replay.h"
#include "session/session.h"
#include "xpath/xpath.h"

namespace kestrun::load {

struct PlannedStep {
  const scenario::Entry* entry = nullptr;
  std::optional<xpath::Path> xpath;  // set when the entry has an expression
  // Think time taken from the recording; the entry's own sleep, when above 0, wins.
  std::chrono::nanoseconds recordedWait{0};
  // The session of the scenario, null without one; the entry's extract rules, null without
  // any (the response then only feeds the cookie jar, without a coroutine of its own).
  const session::SessionPlan* session = nullptr;
  const std::vector<session::Rule>* extract = nullptr;
  // How data values are written into the body (percent-encoded in a form).
  session::Place bodyPlace = session::Place::asIs;
  // The request's head, made once; absent when the session's variables change it.
  std::shared_ptr<const net::PreparedHead> head;
  // Whether the body is sent as recorded: neither dictionaries nor the session's variables
  // change it.
  bool bodyAsRecorded = false;
  // The host the entry was recorded for, when the host map sends it elsewhere: the cookie
  // jar scopes its cookies by the site as recorded. Empty otherwise.
  std::string recordedHost;
  bool http2 = false;  // sent over HTTP/2 where the origin speaks it
  // "scheme://host:port" of the request, for the connections a group may open to it; set
  // only with groups.
  std::string origin;
};

// The entry's request as recorded, with the scenario's Connection and User-Agent; its body
// with the dictionaries' placeholders filled.
void buildRequest(net::Request& req, const scenario::Entry& e, const scenario::EX& ex);
// The entry's body alone, its placeholders filled.
void fillBody(net::Request& req, const scenario::Entry& e, const scenario::EX& ex);

struct Plan {
  const scenario::HARex* cfg = nullptr;
  std::vector<PlannedStep> steps;
  std::shared_ptr<const session::SessionPlan> session;  // null without a session
  scenario::ReplayMode replay;
  // With recorded concurrency, the first step of each group that goes out together.
  std::vector<std::size_t> groupStarts;
  bool usesHttp2() const { return replay.http != scenario::HttpMode::http1; }
};

// `cfg` must outlive the plan. The first entry whose expression does not compile fails it:
// "Wrong scenario  entry <n>: <compile error>", n counting from 1; a bad extract rule or
// cookies mode fails it as makeSessionPlan says. `data`, when given, must outlive the plan.
Result<Plan> makePlan(const scenario::HARex& cfg, const session::DataSet* data = nullptr);
// The same, with the recorded think time of each entry (as many as entries, or none), each
// entry's URL as recorded before the host map (as many, or none), and the protocol and
// concurrency to replay them with.
Result<Plan> makePlan(const scenario::HARex& cfg,
                      const std::vector<std::chrono::nanoseconds>& recordedWaits,
                      const session::DataSet* data = nullptr,
                      const std::vector<std::string>& recordedUrls = {},
                      const scenario::ReplayMode& replay = {});

}  // namespace kestrun::load
