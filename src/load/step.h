// The step executor: replays one scenario entry as one request of a virtual user.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "base/result.h"
#include "load/plan.h"
#include "load/result.h"
#include "net/client.h"
#include "net/exchange_pool.h"

namespace kestrun::load {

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
};

// Runs one step and adds everything it learns to `result`. True when the step passed.
boost::asio::awaitable<bool> doStep(const StepEnv& env, const PlannedStep& step,
                                    const scenario::HARex& scenario, ScenarioResult& result);

// Whole seconds to wait before a step recorded with think time `sleep`: a uniform draw from
// d to d + sleep - 1, d being sleep / 1.5 in 32-bit float, truncated; 0 for sleep below 1.
std::int64_t thinkSeconds(std::int64_t sleep);

// Shortest text of a 32-bit float: plain digits below 1e6, exponent form ("1e+06") above.
std::string formatFloat32(float value);

}  // namespace kestrun::load
