// Routes of the test server that misbehave, for fault runs of the whole program:
//   /ok      200 with a small page
//   /slow    200 after `slow` (below the client's read time-out)
//   /stall   never answers (past the client's read time-out)
//   /reset   aborts the connection (RST) without an answer
//   /flaky   takes turns, request by request: closes mid-body, answers garbage, then
//            answers 200 twice
//   /missing 404
// Every answer that is not cut short keeps the connection open.
#pragma once

#include <chrono>
#include <cstddef>

#include "support/test_server.h"

namespace kestrun::testkit {

void addFaultRoutes(TestServer& server, std::chrono::milliseconds slow);

// Of the first `served` requests to /flaky, how many were cut short or answered garbage.
constexpr std::size_t flakyFaults(std::size_t served) {
  return served / 4 * 2 + (served % 4 < 2 ? served % 4 : 2);
}

}  // namespace kestrun::testkit
