// A route of the test server that pauses once, as a server does in a long garbage collection
// or a failover: it answers after `answer`, except that every request arriving from `at` to
// `at` + `length` after the route's first request waits until the pause is over.
#pragma once

#include <chrono>
#include <string>

#include "support/test_server.h"

namespace kestrun::testkit {

struct Pause {
  std::chrono::milliseconds answer{0};
  std::chrono::milliseconds at{0};
  std::chrono::milliseconds length{0};
};

void addPauseRoute(TestServer& server, std::string path, Pause pause);

// The pause from a query such as "at=4000&for=2000&ms=20" (milliseconds); missing values
// stay as in `base`.
Pause pauseFromQuery(const std::string& target, Pause base);

}  // namespace kestrun::testkit
