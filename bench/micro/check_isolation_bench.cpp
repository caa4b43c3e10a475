// Whether XPath checks on 100 KB pages slow down the steps that have no check, in the same run.
// Every pass fetches a 100 KB page that is checked, then a small page that is not (marked
// "plain"); the plain step's mean response time is compared between checks on the I/O threads
// (as before the check pool), checks on the pool, and a run without any check.
//
// Usage: check_isolation_bench [seconds per run, default 5] [users, default 8]
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "load/load.h"
#include "support/test_server.h"

namespace {
using namespace kestrun;

std::string page100k() {
  std::string s = "<html><body><div id=\"main\">";
  int i = 0;
  while (s.size() < 100 * 1024 - 100) {
    s += "<div class=\"row\" data-n=\"" + std::to_string(i) + "\"><h3>Item " + std::to_string(i) +
         "</h3><p>Some description &amp; details, <b>bold</b> words.</p><a href=\"/i?id=" +
         std::to_string(i) + "\">Open</a></div>\n";
    ++i;
  }
  return s + "<a href=/last>Next x</a></div></body></html>";
}

struct Figures {
  std::uint64_t passes = 0;
  double plainMeanUs = 0;
  double checkedMeanUs = 0;
  std::uint64_t probeFailed = 0;
};

Figures runOnce(const testkit::TestServer& server, bool withCheck, unsigned checkThreads,
                int seconds, int users) {
  scenario::HARex cfg;
  scenario::Entry big;
  big.Request.Method = "GET";
  big.Request.Url = server.url("/big");
  big.Response.Status = 200;
  big.Marker = "checked";
  if (withCheck) big.Xpath = "//div[@id='main']//a[contains(., 'x')]";
  scenario::Entry plain = big;
  plain.Request.Url = server.url("/plain");
  plain.Xpath.clear();
  plain.Marker = "plain";
  cfg.Log.Entries = {big, plain};
  auto plan = load::makePlan(cfg);
  load::ResultRegistry registry;
  {
    load::Engine engine(*plan,
                        load::LoadSettings{.vusers = users,
                                           .period = std::chrono::seconds(seconds),
                                           .readTimeout = std::chrono::seconds(10),
                                           .writeTimeout = std::chrono::seconds(10),
                                           .threads = 2,
                                           .checkThreads = checkThreads},
                        load::LoadOutputs{.registry = registry,
                                          .offerSample = [](double) { return true; },
                                          .onFatal =
                                              [](Failure f) {
                                                std::fprintf(stderr, "%s\n", f.text.c_str());
                                                std::exit(1);
                                              }});
    if (!engine.start(load::Engine::Clock::now(), [] {}).ok()) std::exit(1);
    engine.join();
  }
  auto r = registry.read();
  Figures f;
  f.passes = r->resId;
  auto mean = [&](const char* marker) {
    auto it = r->markers.find(marker);
    if (it == r->markers.end() || it->second.pack.Count == 0) return 0.0;
    return static_cast<double>(it->second.pack.Duration) / it->second.pack.Count / 1000.0;
  };
  f.plainMeanUs = mean("plain");
  f.checkedMeanUs = mean("checked");
  f.probeFailed = r->totals.StepBad;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int users = argc > 2 ? std::atoi(argv[2]) : 8;
  testkit::TestServer server;
  // Each answer differs from the one before (a counter in the page), so that every check
  // parses its page: the check pool keeps the result of a page checked before.
  const std::string big = page100k();
  std::atomic<std::uint64_t> served{0};
  server.handle("/big", [&](const testkit::RecordedRequest&) {
    return testkit::makeReply(200, big + "<!-- " + std::to_string(++served) + " -->");
  });
  server.handle("/plain", testkit::makeReply(200, "<p>small</p>"));

  std::printf("%d users, 2 I/O threads, %d s per run; times are means per step\n", users, seconds);
  std::printf("%-30s %8s %16s %18s %8s\n", "run", "passes", "plain step (us)", "checked step (us)",
              "failed");
  const struct {
    const char* name;
    bool withCheck;
    unsigned checkThreads;
  } runs[] = {
      {"no checks", false, 2},
      {"checks on the I/O threads", true, 0},
      {"checks on the pool (2)", true, 2},
  };
  for (const auto& run : runs) {
    Figures f = runOnce(server, run.withCheck, run.checkThreads, seconds, users);
    std::printf("%-30s %8llu %16.0f %18.0f %8llu\n", run.name,
                static_cast<unsigned long long>(f.passes), f.plainMeanUs, f.checkedMeanUs,
                static_cast<unsigned long long>(f.probeFailed));
  }
  return 0;
}
