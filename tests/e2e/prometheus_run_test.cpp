// Live metrics into a real Prometheus (Debian's, with its remote-write receiver, started here on
// a free loopback port and stopped by its pid): its totals are the JSON's, its quantile lands
// in the bucket of the JSON's p99; and a receiver that is not there costs the run nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>

#include "e2e/har_text.h"
#include "e2e/run_binary.h"
#include "results/summary.h"
#include "support/loopback_listener.h"
#include "support/test_server.h"

namespace {
using kestrun::e2e::Outcome;
using kestrun::e2e::Scratch;
namespace results = kestrun::results;

// A port nothing listens on now.
std::uint16_t freePort() {
  std::uint16_t port = 0;
  const int fd = kestrun::testkit::listenOnLoopback(port);
  // The port is only free at this moment: once the listener is closed another process may take it,
  // which is why startPrometheus asks for a new one on each attempt.
  if (fd >= 0) close(fd);
  return port;
}

// The body of GET http://127.0.0.1:port/target, empty when there is none.
std::string httpGet(std::uint16_t port, const std::string& target) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The limit holds for each recv, not for the whole exchange; when it runs out recv returns -1,
  // the loop below ends and what has arrived is judged as it is.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // HTTP/1.0 without keep-alive has the server close the connection after its reply, so reading
    // until recv returns 0 gets the whole body with no length to parse.
    const std::string req = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, n);
    }
  }
  close(fd);
  const auto body = reply.find("\r\n\r\n");
  // Twelve characters hold the version and the status, so any status but 200 gives an empty
  // string, as a failed connection does.
  return reply.compare(0, 12, "HTTP/1.0 200") == 0 || reply.compare(0, 12, "HTTP/1.1 200") == 0
             ? reply.substr(body + 4)
             : std::string();
}

std::string urlEncoded(const std::string& s) {
  std::string out;
  // The bytes must be unsigned: isalnum is undefined for negative values, and %02X would print a
  // negative one with more than two digits. '{' becomes %7B, which with its NUL just fills buf.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// The one value of an instant query, NaN when there is none.
double query(std::uint16_t port, const std::string& promql) {
  const std::string body = httpGet(port, "/api/v1/query?query=" + urlEncoded(promql));
  const auto at = body.find("\"value\":[");
  if (at == std::string::npos) return NAN;
  // The value is a pair of a time and a quoted number: in "value":[1700000000.5,"42"] the first
  // comma ends the time, the next quote opens the number, and strtod stops at the closing quote
  // with 42.
  const auto quote = body.find('"', body.find(',', at));
  return std::strtod(body.c_str() + quote + 1, nullptr);
}

// Each test gets its own target server, scratch folder and scenario of three steps: a quick page
// with a marker, a reply delayed by 20 ms, and a path with no handler, whose replies the tests
// count as 4xx. A test that needs the receiver calls startPrometheus itself.
class Prometheus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/bin/prometheus", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/prometheus";
    server.handle("/page", kestrun::testkit::makeReply(200, std::string(500, 'p')));
    auto slow = kestrun::testkit::makeReply(200, "slow");
    slow.delay = std::chrono::milliseconds(20);
    server.handle("/slow", slow);
    file = dir.write("s.har", kestrun::e2e::harText(R"({"title":"live"})",
                                                    {{.url = server.url("/page"), .marker = "m"},
                                                     {.url = server.url("/slow")},
                                                     {.url = server.url("/missing")}}))
               .string();
  }
  void TearDown() override {
    // With pid 0 kill would signal the test's own process group. Waiting reaps the child and
    // ensures it has stopped before the members, its data folder's owner among them, are
    // destroyed.
    if (pid > 0) {
      kill(pid, SIGTERM);
      int ws = 0;
      waitpid(pid, &ws, 0);
    }
  }
  // Starts the receiver; false when it did not become ready.
  bool startPrometheus() {
    const std::string config = dir.write("prometheus.yml", "").string();
    // Only a receiver that failed to start or exited leads to another attempt. One that lives but
    // is not ready after 150 polls keeps its pid, which ends the loop and leaves it for TearDown
    // to stop.
    for (int attempt = 0; attempt < 3 && pid <= 0; ++attempt) {
      port = freePort();
      std::vector<std::string> args = {"/usr/bin/prometheus", "--web.enable-remote-write-receiver",
                                       "--web.listen-address=127.0.0.1:" + std::to_string(port),
                                       "--storage.tsdb.path=" + dir.path("tsdb").string(),
                                       "--config.file=" + config};
      std::vector<char*> argv;
      // These pointers lead into the strings of args, which must stay unchanged until the spawn.
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_addopen(&fa, 1, dir.path("prometheus.log").c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // Must follow the open of descriptor 1, so that both streams go to the log the test prints
      // when the start fails.
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
      if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = 0;
      posix_spawn_file_actions_destroy(&fa);
      for (int i = 0; i < 150 && pid > 0; ++i) {
        if (httpGet(port, "/-/ready").find("Ready") != std::string::npos) return true;
        int ws = 0;
        // The child is reaped here, so its pid must be forgotten: the system may give it to
        // another process, which TearDown would then signal.
        if (waitpid(pid, &ws, WNOHANG) == pid) pid = 0;  // the port was taken: again
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    return false;
  }
  kestrun::testkit::TestServer server;
  Scratch dir;
  std::string file;
  pid_t pid = 0;
  std::uint16_t port = 0;
};

TEST_F(Prometheus, ItsTotalsAndQuantileAreTheJsons) {
  ASSERT_TRUE(startPrometheus()) << kestrun::e2e::slurp(dir.path("prometheus.log"));
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/write";
  Outcome o = dir.run({"-sc", file, "-vu", "4", "-t", "4", "-json", dir.path("r.json").string(),
                       "-prometheus", url});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err.find("prometheus"), std::string::npos) << o.err;
  auto s = results::readSummary(kestrun::e2e::slurp(dir.path("r.json")));
  ASSERT_TRUE(s) << s.error().text;
  ASSERT_GT(s->totals.requests, 100u);

  // The queries follow the run's exit at once, so equal totals also require the last push to have
  // arrived by then.
  EXPECT_EQ(query(port, "sum(kestrun_requests_total)"), s->totals.requests);
  EXPECT_EQ(query(port, "sum(kestrun_failed_steps_total)"), s->totals.stepBad);
  EXPECT_EQ(query(port, "sum(kestrun_requests_total{step=\"3\"})"), s->steps[2].requests());
  // A series never sent would give NaN, which equals nothing: the zero itself has to be pushed.
  EXPECT_EQ(query(port, "sum(kestrun_failed_steps_total{marker=\"m\"})"), 0);
  EXPECT_EQ(query(port, "sum(kestrun_bytes_read_total)"), s->totals.bytesRead);
  EXPECT_EQ(query(port, "sum(kestrun_responses_total{status_class=\"4xx\"})"),
            s->steps[2].requests());
  EXPECT_EQ(query(port, "sum(kestrun_response_time_seconds_count)"), s->whole.count());
  // A scenario this small keeps the steps' buckets: the slow step's own quantile.
  EXPECT_EQ(query(port, "sum(kestrun_step_response_time_seconds_count{step=\"2\"})"),
            s->steps[1].latency.count());
  const double slowP50 = query(port,
                               "histogram_quantile(0.5, sum by (le) "
                               "(kestrun_step_response_time_seconds_bucket{step=\"2\"}))");
  // A log2 difference below 1 means within a factor of two: for a JSON median of 0.02 s, between
  // 0.01 and 0.04 s. NaN fails too.
  EXPECT_LT(std::fabs(std::log2(slowP50 / (s->steps[1].latency.percentile(50) / 1e6))), 1.0)
      << slowP50;

  // The quantile is interpolated within the bucket (two per power of two) that holds the
  // JSON's p99, or one next to it.
  const double p99 =
      query(port, "histogram_quantile(0.99, sum by (le) (kestrun_response_time_seconds_bucket))");
  const double json = static_cast<double>(s->whole.percentile(99)) / 1e6;
  // About a third of the requests are delayed by 20 ms, so the p99 must lie among them.
  ASSERT_GT(json, 0.015);
  // Two buckets per power of two are half a unit of log2 wide each, so values in the same or
  // adjoining buckets differ by at most 1.
  EXPECT_LT(std::fabs(std::log2(p99 / json)), 1.0) << p99 << " against " << json;
}

TEST_F(Prometheus, AReceiverThatIsNotThereCostsTheRunNothing) {
  const std::string url = "http://127.0.0.1:" + std::to_string(freePort()) + "/api/v1/write";
  const auto start = std::chrono::steady_clock::now();
  Outcome o = dir.run({"-sc", file, "-vu", "2", "-t", "3", "-prometheus", url});
  // This covers the whole process, so pushes that held up the load or the exit would show.
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_LT(took, std::chrono::milliseconds(5500));
  EXPECT_NE(o.out.find("Requests total:"), std::string::npos) << o.out;
  // Reported once, and what was lost at the end.
  const auto first = o.err.find("retrying, the load goes on");
  EXPECT_NE(first, std::string::npos) << o.err;
  // Starting one past the first match finds only a second report.
  EXPECT_EQ(o.err.find("retrying", first + 1), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("pushes were not delivered"), std::string::npos) << o.err;
}

}  // namespace
