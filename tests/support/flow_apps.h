// Small local apps that hand out the common kinds of session value, and a recorder that
// walks a flow through one of them as a browser would and saves what it saw as a HAR.
// Every value an app hands out is good once per page: a replay of the recorded values fails,
// a replay that carries each response's values passes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/test_server.h"

namespace kestrun::testkit {

struct FlowRequest {
  std::string method = "GET";
  std::string target;  // path and query
  Headers headers{};
  std::string body{};
};

struct FlowResponse {
  int status = 0;
  Headers headers;
  std::string body;
  std::string header(std::string_view name) const;  // first match, any case; "" if none
};

// One request of a flow, made from the responses before it (as a page's links and forms
// would make it).
using FlowStep = std::function<FlowRequest(const std::vector<FlowResponse>& before)>;

struct Flow {
  std::string name;
  std::vector<FlowStep> steps;
};

// The apps on one test server: each flow under /<name>/.
class FlowApps {
 public:
  FlowApps();
  ~FlowApps();
  std::uint16_t port() const { return server_.port(); }
  // The flows, one per kind of value: CSRF in a hidden input and in a meta tag, a session
  // cookie set on a redirect, a JWT from a JSON login sent as a bearer token, an order id in
  // a Location header, three values side by side in a query string, a value in an inline
  // script's JSON state, a value that changes on every response.
  static std::vector<Flow> flows();
  // Walks `flow` through the apps, carrying cookies like a browser, and returns the HAR of
  // what was sent and received, with an `ex` section that names it; empty when a request
  // failed or the app refused it.
  std::string record(const Flow& flow) const;
  // Requests the apps accepted with a value they had handed out, per flow name.
  std::size_t accepted(const std::string& flow) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  TestServer server_;
};

}  // namespace kestrun::testkit
