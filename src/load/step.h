// The step executor: replays one scenario entry as one request of a virtual user.
// Internal to src/load: not for use outside it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "base/result.h"
#include "load/check_pool.h"
#include "load/pass_state.h"
#include "load/plan.h"
#include "load/result.h"
#include "net/client.h"
#include "net/exchange_pool.h"
#include "results/recorder.h"

namespace kestrun::load {

// Told of each response a step got, with whether the step passed.
using StepObserver = std::function<void(std::size_t index, const net::Response&, bool passed)>;

struct StepEnv {
  net::Client& client;
  net::ExchangePool& exchanges;
  // Offers one sample in whole milliseconds without waiting; false when there is no room.
  std::function<bool(double)> offerSample;
  // Debug mode: one line per step goes here.
  std::FILE* debugOut = nullptr;
  // Told when a sample finds no room: the queue is sized for every step of every user, so
  // the run is broken. Not expected to return; if it does, the step goes on.
  std::function<void(Failure)> onFatal = {};
  // XPath checks run here when set, and fail their step as a failed probe when they take
  // longer than checkLimit (zero: no limit); without a pool they run on the calling thread.
  CheckPool* checks = nullptr;
  std::chrono::nanoseconds checkLimit{0};
  const StepObserver* observe = nullptr;  // set when someone compares the responses
  bool debugProtocol = false;             // a debug line ends with the response's protocol
};

// The failure of a sample that found no room in the queue.
inline constexpr std::string_view sampleQueueFull = " bufferUI results is full !!!";

// The probe error of a check that outlived its limit.
inline constexpr std::string_view checkTimedOut = "xpath check timed out";

// How a step ended, in the order the checks are made.
enum class StepVerdict {
  networkFailed,  // no usable response
  probeFailed,    // the XPath probe found nothing or failed
  ok,             // status 200
  okAsRecorded,   // another status, the one the entry recorded
  bad,            // another status, not the recorded one
};

enum class ContentKind { none, text, other };

// What a step learned, apart from the request and response themselves.
struct StepFacts {
  bool transportError = false;
  int status = 200;  // as served; a missing status reads as 200
  std::int64_t recordedStatus = 0;
  bool probeFailed = false;
  std::int64_t nanos = 0;  // response time
  // Open workload: from when the step was due to its end, so a late start, a wait for a
  // connection or a queue at the server all count. Below 0 in the closed model.
  std::int64_t correctedNanos = -1;
  std::int64_t endNs = 0;                   // the step's end on the steady clock
  bool withBody = false;                    // the request carried a body
  ContentKind content = ContentKind::none;  // by the entry's recorded MIME type
  const std::string* marker = nullptr;      // the entry's marker, when it has one
  // Why the step failed, for a transport failure or a failed probe.
  results::Cause cause = results::Cause::otherNetwork;
  bool http2 = false;  // the response came over HTTP/2
};

StepVerdict classifyStep(const StepFacts& facts);

// Adds the step to its pass's record; true when the step passed.
bool accountStep(ScenarioResult& result, const StepFacts& facts, StepVerdict verdict);

// What the pass's record keeps of the step's outcome: the outcome accountStep counted, and its
// time.
results::StepOutcome stepOutcome(std::size_t index, const StepFacts& facts, StepVerdict verdict);

// The debug mode's line for a step. `bodySize` and `probeError` matter only once a response
// came. `sentUrl` is the URL as sent, its {{...}} filled in; empty: the entry's.
std::string stepDebugLine(const scenario::Entry& entry, const StepFacts& facts, StepVerdict verdict,
                          std::size_t bodySize, std::string_view probeError,
                          std::string_view sentUrl = {});

// The think time before `step`, drawn now: its sleep's whole seconds or its recorded wait.
std::chrono::nanoseconds thinkTime(const PlannedStep& step);

// Waits think time `think` on `timer`: from when the step was due (the open workload's `due`,
// moved on by it), else from now. Not a coroutine: its caller's frame holds the wait.
boost::asio::awaitable<void> waitThinkTime(boost::asio::steady_timer& timer,
                                           std::chrono::nanoseconds think,
                                           std::chrono::steady_clock::time_point* due);

// Sends one step, its think time already waited, and adds everything it learns to `result`,
// its outcome too when the record keeps outcomes (`index` is the step's place in the
// scenario). True when the step passed. With a session in the plan, `pass` carries its
// cookies and variables from step to step.
boost::asio::awaitable<bool> sendStep(const StepEnv& env, const PlannedStep& step,
                                      const scenario::HARex& scenario, ScenarioResult& result,
                                      PassState* pass = nullptr, std::size_t index = 0);

// The step's think time, then the step.
boost::asio::awaitable<bool> doStep(const StepEnv& env, const PlannedStep& step,
                                    const scenario::HARex& scenario, ScenarioResult& result,
                                    PassState* pass = nullptr, std::size_t index = 0);

// The debug line of a step that was not sent because variable `name` was not set; `why`
// names the rule that missed it and how, when one ran.
std::string unsetVariableLine(const scenario::Entry& entry, std::string_view name,
                              std::string_view why = {});

// Whole seconds to wait before a step recorded with think time `sleep`: a uniform draw from
// d to d + sleep - 1, d being sleep / 1.5 in 32-bit float, truncated; 0 for sleep below 1.
std::int64_t thinkSeconds(std::int64_t sleep);

// Shortest text of a 32-bit float: plain digits below 1e6, exponent form ("1e+06") above.
std::string formatFloat32(float value);

}  // namespace kestrun::load
