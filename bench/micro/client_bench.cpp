// client_bench: N coroutines sending keep-alive GETs through the load client on one thread,
// for a bounded time and count. Prints one line with the totals.
//   client_bench URL [connections=50] [seconds=10] [max requests=50000000]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "net/client.h"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: client_bench URL [connections] [seconds] [max requests]\n");
    return 2;
  }
  const std::string url = argv[1];
  const int connections = argc > 2 ? std::atoi(argv[2]) : 50;
  const double seconds = argc > 3 ? std::atof(argv[3]) : 10;
  const long maxRequests = argc > 4 ? std::atol(argv[4]) : 50'000'000;
  if (connections < 1 || seconds <= 0 || maxRequests < 1) return 2;

  // The hint of 1 tells Asio that one thread runs this context. All coroutines therefore take
  // turns on it, and the plain counters below need neither atomics nor locks.
  asio::io_context ioc(1);
  kestrun::net::Throughput traffic;
  // The connection limit equals the number of coroutines, so it leaves room for one connection per
  // sender.
  kestrun::net::Client client(ioc.get_executor(), {.readTimeout = std::chrono::seconds(10),
                                                   .writeTimeout = std::chrono::seconds(10),
                                                   .maxConnsPerHost = connections,
                                                   .counters = &traffic});
  const auto started = Clock::now();
  const auto deadline =
      started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  // These locals are captured by reference in every coroutine; they stay valid because ioc.run()
  // ends before main leaves their scope.
  long requests = 0, errors = 0, bodyBytes = 0;
  int running = connections;
  for (int i = 0; i < connections; ++i) {
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          kestrun::net::Request request;
          request.url = url;
          kestrun::net::Response response;
          // Both limits are tested between requests, so one already sent is still awaited and
          // counted. With 50 connections and a maximum of 100, up to 49 others can be in flight
          // when the 100th finishes, giving 149 at most.
          while (requests + errors < maxRequests && Clock::now() < deadline) {
            const auto ec = co_await client.send(request, response);
            if (ec || response.statusOrOk() != 200) {
              ++errors;
            } else {
              ++requests;
              bodyBytes += static_cast<long>(response.body.size());
            }
          }
          // The last coroutine to finish stops the client; stopping earlier would cut off requests
          // the others still await.
          if (--running == 0) client.stop();
        },
        asio::detached);
  }
  ioc.run();
  // Measured after the last answer, not at the deadline, so the rate covers the time the counted
  // requests really took.
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf(
      "requests %ld errors %ld seconds %.3f rate %.0f body_bytes %ld read %llu write %llu\n",
      requests, errors, elapsed, requests / elapsed, bodyBytes,
      static_cast<unsigned long long>(traffic.Read.load()),
      static_cast<unsigned long long>(traffic.Write.load()));
  return errors == 0 ? 0 : 1;
}
