// The steps a page sent at once, sent together again by one user.
// Internal to src/load: not for use outside it.
// The HTTP/2 ones go as streams on the origin's connection, the HTTP/1.1 ones on up to six
// connections per origin, as browsers do.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>

#include "load/pass_state.h"
#include "load/plan.h"
#include "load/result.h"
#include "load/step.h"

namespace kestrun::load {

// HTTP/1.1 connections one user opens to one origin at most, the browsers' limit.
inline constexpr std::size_t connectionsPerOrigin = 6;

// Sends steps `first` up to `end` together and waits for all; true when every one passed.
// Each step is counted and checked as a step; a marker on any of them times the whole group,
// from its first send to its last answer.
boost::asio::awaitable<bool> sendGroup(const StepEnv& env, const Plan& plan, std::size_t first,
                                       std::size_t end, ScenarioResult& result, PassState& pass);

}  // namespace kestrun::load
