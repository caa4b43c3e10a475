// open_stall [seconds] [pause-at-ms] [pause-ms] [answer-ms] [users]
// Runs the closed model with `users` users, then the open model at the rate the closed run
// reached, each for `seconds` against a local server that answers in answer-ms but holds
// every request from pause-at to pause-at + pause-ms once. Prints the percentiles of both.
// Defaults: a 10 s run, a 2 s pause 4 s in, 10 ms answers, 4 users.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "load/load.h"
#include "support/pause_route.h"
#include "support/test_server.h"

namespace {
using namespace kestrun;

// What one run leaves behind once its engine is gone: the counts and two histograms taken from the
// same recorder.
struct Outcome {
  std::uint64_t requests = 0, dropped = 0;
  double seconds = 0;
  results::Histogram service, corrected;
};

// Runs one load from start to end. A rate of 0 selects the closed model with a fixed number of
// users; a positive rate selects the open one. Each call builds its own server and pause route, so
// the second run meets a pause of its own instead of one already spent.
Outcome run(std::int64_t seconds, testkit::Pause pause, std::int64_t users, double rate) {
  testkit::TestServer server;
  testkit::addPauseRoute(server, "/pause", pause);
  scenario::HARex cfg;
  scenario::Entry e;
  e.Request.Method = "GET";
  e.Request.Url = server.url("/pause");
  e.Response.Status = 200;
  cfg.Log.Entries = {e};
  const load::Plan plan = load::makePlan(cfg).value();
  load::ResultRegistry registry;
  // The ceiling of 1000 users applies to the open model alone, where the caller passes 0 users.
  load::Engine engine(plan,
                      load::LoadSettings{.vusers = users,
                                         .period = std::chrono::seconds(seconds),
                                         .threads = 2,
                                         .rate = rate,
                                         .maxVusers = rate > 0 ? 1000 : 0},
                      {.registry = registry,
                       .offerSample = [](double) { return true; },
                       .onFatal =
                           [](Failure f) {
                             std::fprintf(stderr, "%s\n", f.text.c_str());
                             std::exit(1);
                           }});
  // The same instant is handed to the engine and used for the elapsed time, which therefore
  // includes the wait for the last answers in join().
  const auto start = load::Engine::Clock::now();
  if (!engine.start(start, [] {})) std::exit(1);
  engine.join();
  Outcome o;
  o.seconds = std::chrono::duration<double>(load::Engine::Clock::now() - start).count();
  // All results are read after join(), when the load is over and the figures no longer move.
  o.requests = registry.read()->totals.Requests;
  o.dropped = engine.dropped();
  const results::Recorder r = engine.recorded();
  o.service = r.whole();
  o.corrected = r.corrected();
  return o;
}

// Prints one table row. The histogram holds microseconds and the table shows milliseconds, so a
// value of 10,000 appears as 10.0.
void print(const char* model, const results::Histogram& h) {
  std::printf("%-22s %8llu %9.1f %9.1f %9.1f %9.1f %9.1f\n", model,
              static_cast<unsigned long long>(h.count()), h.valueAtPercentile(50) / 1000.0,
              h.valueAtPercentile(90) / 1000.0, h.valueAtPercentile(99) / 1000.0,
              h.valueAtPercentile(99.9) / 1000.0, h.max() / 1000.0);
}
}  // namespace

int main(int argc, char** argv) {
  // Gives the default only when the argument is absent; text that is not a number becomes 0.
  auto arg = [&](int i, long dflt) { return argc > i ? std::strtol(argv[i], nullptr, 10) : dflt; };
  const std::int64_t seconds = arg(1, 10);
  // The fields follow their declaration order, as designated initializers require, so the argument
  // indexes are not in sequence.
  const testkit::Pause pause{.answer = std::chrono::milliseconds(arg(4, 10)),
                             .at = std::chrono::milliseconds(arg(2, 4000)),
                             .length = std::chrono::milliseconds(arg(3, 2000))};
  const std::int64_t users = arg(5, 4);

  // The closed run must come first, since its throughput sets the open rate. With the defaults,
  // four users at 10 ms do at most 400 requests a second; a 2 s pause leaves about 3,200 in 10 s,
  // so the open run gets roughly 320/s.
  const Outcome closed = run(seconds, pause, users, 0);
  const double rate = static_cast<double>(closed.requests) / static_cast<double>(seconds);
  const Outcome open = run(seconds, pause, 0, rate);

  std::printf("closed: %lld users, %llu requests (%.0f/s)\n", static_cast<long long>(users),
              static_cast<unsigned long long>(closed.requests), rate);
  std::printf("open:   -rate %.0f, %llu requests, %llu dropped\n", rate,
              static_cast<unsigned long long>(open.requests),
              static_cast<unsigned long long>(open.dropped));
  std::printf("%-22s %8s %9s %9s %9s %9s %9s\n", "ms", "count", "p50", "p90", "p99", "p99.9",
              "max");
  // In the closed run each user has at most one request waiting through the pause, about 4 in
  // 3,200, too few to move p99. In the open run some 640 requests fall due in those 2 s.
  print("closed service", closed.service);
  print("open service", open.service);
  print("open corrected", open.corrected);
  return 0;
}
