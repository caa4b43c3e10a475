// Whole-program fault run: many users against a server that misbehaves in every way a
// server can, on a schedule. The run must end on time, by itself, with every request
// accounted for the way the server served it.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "e2e/run_binary.h"
#include "results/summary.h"
#include "support/fault_routes.h"
#include "support/test_server.h"

namespace {
using kestrun::e2e::Outcome;
using kestrun::e2e::Scratch;
using kestrun::testkit::flakyFaults;
using kestrun::testkit::makeReply;
using kestrun::testkit::TestServer;
using kestrun::testkit::Tls;

std::string entry(const std::string& method, const std::string& url) {
  return R"({"request":{"method":")" + method + R"(","url":")" + url +
         R"(","headers":[],"postData":{"text":")" + (method == "POST" ? "a=1" : "") +
         R"("}},"response":{"status":200,"content":{"mimeType":"text/html"}}})";
}

// A console report row's value; -1 when the row is missing.
long long row(const std::string& out, const std::string& label) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("\n" + label + R"( +(\d+) )"))) return -1;
  return std::stoll(m.str(1));
}

TEST(FaultRun, EndsOnTimeAndAccountsForEveryFaultTheServerServed) {
  TestServer server;
  kestrun::testkit::addFaultRoutes(server, std::chrono::milliseconds(300));
  TestServer untrusted(Tls::untrusted);
  untrusted.handle("/ok", makeReply(200, "never seen"));

  // One pass: two good answers (one slow), a stall past the read time-out, a reset, two turns
  // of the flaky route, a 404 where 200 was recorded, a refused connection and a certificate
  // nobody trusts. The stall and the flaky route are asked with POST, which is not sent
  // again after a failure that got bytes or a time-out, so the server's counts map one to
  // one onto steps.
  const std::vector<std::string> entries = {
      entry("GET", server.url("/ok")),      entry("GET", server.url("/slow")),
      entry("POST", server.url("/stall")),  entry("GET", server.url("/reset")),
      entry("POST", server.url("/flaky")),  entry("POST", server.url("/flaky")),
      entry("GET", server.url("/missing")), entry("GET", "http://127.0.0.1:1/refused"),
      entry("GET", untrusted.url("/ok"))};
  std::string har = R"({"ex":{"title":"faults","breakonerror":false},"log":{"entries":[)";
  for (std::size_t i = 0; i < entries.size(); ++i) har += (i ? "," : "") + entries[i];
  har += "]}}";

  Scratch dir;
  const auto file = dir.write("faults.har", har);
  const int users = 100, seconds = 3, readTimeout = 1;
  const auto start = std::chrono::steady_clock::now();
  Outcome o =
      dir.run({"-sc", file.string(), "-vu", std::to_string(users), "-t", std::to_string(seconds),
               "-tr", std::to_string(readTimeout), "-json", dir.path("faults.json").string()});
  const auto wall = std::chrono::steady_clock::now() - start;

  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(o.err, "");
  // The last passes start just before the end time; the stall (one read time-out) and the
  // slow answer are their longest steps. The rest is start-up and the report, with room for
  // a busy machine.
  EXPECT_LT(wall, std::chrono::seconds(seconds + readTimeout + 3)) << o.out;

  const long long total = row(o.out, "Requests total:"), net = row(o.out, "Network failed:"),
                  ok = row(o.out, "Ok 2xx requests:"), non2xx = row(o.out, "Non 2xx requests:"),
                  stepFailed = row(o.out, "Step failed:"), stepOk = row(o.out, "Step ok:");
  ASSERT_GT(total, 0) << o.out;
  EXPECT_EQ(total, stepOk + stepFailed);
  EXPECT_EQ(total, ok + non2xx + net);
  // Every started pass runs all of its steps.
  ASSERT_EQ(total % static_cast<long long>(entries.size()), 0) << o.out;
  const std::size_t passes = static_cast<std::size_t>(total) / entries.size();
  EXPECT_GE(passes, static_cast<std::size_t>(users));

  EXPECT_EQ(server.requests("/ok"), passes);
  EXPECT_EQ(server.requests("/slow"), passes);
  EXPECT_EQ(server.requests("/stall"), passes);
  EXPECT_EQ(server.requests("/missing"), passes);
  EXPECT_EQ(server.requests("/flaky"), 2 * passes);
  EXPECT_GE(server.requests("/reset"), passes);  // a GET is tried again on a new connection
  EXPECT_GE(untrusted.connections(), passes);
  EXPECT_EQ(untrusted.requests(), 0u);

  const auto flaky = static_cast<long long>(flakyFaults(2 * passes));
  const auto p = static_cast<long long>(passes);
  EXPECT_EQ(net, 4 * p + flaky);  // stall, reset, refused, untrusted, and the flaky faults
  EXPECT_EQ(non2xx, p);
  EXPECT_EQ(ok, 2 * p + (2 * p - flaky));
  EXPECT_EQ(stepOk, ok);
  EXPECT_EQ(stepFailed, net + non2xx);

  // The summary's causes, step by step, add up to the report's totals.
  auto summary = kestrun::results::readSummary(kestrun::e2e::slurp(dir.path("faults.json")));
  ASSERT_TRUE(summary) << summary.error().text;
  const auto& steps = summary->steps;
  ASSERT_EQ(steps.size(), entries.size());
  long long sumNet = 0, sumOk = 0, sumNon2xx = 0, sumFailed = 0, sumRequests = 0;
  for (const auto& r : steps) {
    sumNet += static_cast<long long>(r.causes.networkFailed());
    sumOk += static_cast<long long>(r.causes.success());
    sumNon2xx += static_cast<long long>(r.causes.badFailed());
    sumFailed += static_cast<long long>(r.failed());
    sumRequests += static_cast<long long>(r.requests());
    EXPECT_EQ(r.requests(), passes) << r.url;
  }
  EXPECT_EQ(sumNet, net);
  EXPECT_EQ(sumOk, ok);
  EXPECT_EQ(sumNon2xx, non2xx);
  EXPECT_EQ(sumFailed, stepFailed);
  EXPECT_EQ(sumRequests, total);
  using kestrun::results::Cause;
  EXPECT_EQ(steps[2].causes.of(Cause::readTimeout), passes);
  EXPECT_EQ(steps[3].causes.of(Cause::connectionReset), passes);
  EXPECT_EQ(steps[6].causes.byStatus.at(404), passes);
  EXPECT_EQ(steps[7].causes.of(Cause::connectionRefused), passes);
  EXPECT_EQ(steps[8].causes.of(Cause::tlsVerify), passes);
  EXPECT_EQ(
      static_cast<long long>(steps[4].causes.networkFailed() + steps[5].causes.networkFailed()),
      flaky);
  EXPECT_EQ(summary->whole.count(), static_cast<std::uint64_t>(total - net));
  EXPECT_GE(steps[1].latency.valueAtPercentile(50), 300'000);
}

}  // namespace
