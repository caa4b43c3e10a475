// A page recorded over HTTP/2, replayed as the built binary against local nginx servers over
// TLS: the protocol each entry was recorded with, one connection per origin per user, and
// the page's requests sent together.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e/har_text.h"
#include "e2e/run_binary.h"
#include "results/summary.h"
#include "support/counting_relay.h"
#include "support/h2_servers.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace {
namespace testkit = kestrun::testkit;
using kestrun::e2e::Outcome;
using kestrun::e2e::Scratch;
using ::testing::HasSubstr;
using testkit::NginxLogLine;
using testkit::ServerProcess;
using testkit::TempDir;

// One nginx over TLS serving the page's files, with or without http2.
struct Origin {
  // Picks a free port and starts nginx on it. The members are initialised in the order they are
  // declared, and the server's arguments use the directory and the port, so `server` has to stay
  // the last of the three.
  explicit Origin(const TempDir& docroot, bool http2 = true)
      : port(testkit::freePort()),
        server(testkit::nginxArgs(dir.path().string(), docroot.path().string(), port, http2),
               port) {}
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port); }
  std::vector<NginxLogLine> log() {
    // Reading the log ends the server, so a test calls this after the last run that needs the
    // origin to answer.
    server.stop();  // flushes the log
    return testkit::nginxLog(dir.file("access.log"));
  }
  TempDir dir;
  std::uint16_t port;
  ServerProcess server;
};

// Both origins of a test serve the same document root; what tells them apart is the port and the
// log. SetUp writes the files and sets up the test CA before a test creates its origins, and run()
// points the recorded hosts at them.
class Http2Run : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::trustTestCa();  // the binary inherits SSL_CERT_FILE
    namespace fs = std::filesystem;
    fs::create_directories(docroot.path() / "s");
    fs::create_directories(docroot.path() / "api");
    testkit::writeAll(docroot.file("index.html"), "<html><title>page</title></html>");
    testkit::writeAll(docroot.file("legacy.txt"), "old");
    // The size matters: transfers this long still overlap when requests are sent together, which
    // the first test reads from the log's start and end times.
    for (int i = 0; i < 16; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "s/%02d.css", i);
      testkit::writeAll(docroot.file(name), std::string(200'000, 'c'));  // 0.2 s at 1 MB/s
    }
    testkit::writeAll(docroot.file("api/1.json"), "{}");
    testkit::writeAll(docroot.file("api/2.json"), "{}");
    // Started as root, nginx can serve from workers under another account, which must be able to
    // enter the directory.
    fs::permissions(docroot.path(), fs::perms::all);
  }

  // For tests that reach the origins directly. The relay test uses the other overload, because
  // there the client must see the relays' ports.
  Outcome run(Origin& www, Origin& statics, std::vector<std::string> more) {
    return run(www.url(), statics.url(), std::move(more));
  }
  // With the origins' addresses as the client sees them.
  Outcome run(const std::string& www, const std::string& statics, std::vector<std::string> more) {
    // A bare recording would get the default intro script, which is not there.
    const std::string har = testkit::readAll(testkit::fixturePath("http2/page.har"));
    // Puts an empty extension section in place of the recording's opening brace: {"log":...
    // becomes {"ex":{},"log":... The recording has to go on with a member after that brace, or the
    // added comma would break the JSON.
    const auto file = scratch.write("page.har", "{\"ex\":{}," + har.substr(har.find('{') + 1));
    std::vector<std::string> args{
        "-sc",   file.string(),
        "-vu",   "2",
        "-json", scratch.path("r.json").string(),
        "-host", "https://www.page.example=" + www + ",https://static.page.example=" + statics};
    args.insert(args.end(), more.begin(), more.end());
    return scratch.run(args);
  }

  TempDir docroot;
  Scratch scratch;
};

// The distinct connections that carried the given protocol; sixteen requests on one connection
// count once. The numbers come from one nginx each, so the counts of two origins are added rather
// than their sets joined.
std::set<long> connections(const std::vector<NginxLogLine>& log, const std::string& protocol) {
  std::set<long> out;
  for (const auto& l : log)
    if (l.protocol == protocol) out.insert(l.connection);
  return out;
}

// A pass has 20 entries, 16 style sheets on the static origin and 4 on the other. Two users with
// one pass each therefore leave 32 and 8 log lines.
TEST_F(Http2Run, RecordedProtocolsOneConnectionPerOriginAndUserAndThePageSentTogether) {
  Origin www(docroot), statics(docroot);
  ASSERT_TRUE(www.server.ok() && statics.server.ok())
      << testkit::readAll(www.dir.file("error.log"));
  const Outcome o = run(www, statics, {"-http", "recorded", "-concurrency", "recorded"});
  ASSERT_EQ(o.status, 0) << o.out << o.err;

  const auto staticLog = statics.log();
  ASSERT_EQ(staticLog.size(), 32u);  // 16 style sheets (recorded as spdy) for each user
  // One connection for each of the two users, although each sent 16 requests.
  EXPECT_EQ(connections(staticLog, "HTTP/2.0").size(), 2u);
  // On each connection, the page's requests were in flight at once.
  std::map<long, std::pair<double, double>> span;  // latest start, earliest end
  for (const auto& l : staticLog) {
    EXPECT_EQ(l.protocol, "HTTP/2.0");
    auto [it, fresh] = span.try_emplace(l.connection, l.start, l.end);
    // Narrows the span to the latest start and the earliest end. Requests running 0.0 to 0.5 and
    // 0.1 to 0.4 give 0.1 and 0.4, so both were open in between. Sent in turn, 0.0 to 0.2 and 0.2
    // to 0.4, they give 0.2 and 0.2, which fails the check below.
    it->second = {std::max(it->second.first, l.start), std::min(it->second.second, l.end)};
  }
  for (const auto& [connection, s] : span) EXPECT_LT(s.first, s.second) << connection;

  const auto wwwLog = www.log();
  ASSERT_EQ(wwwLog.size(), 8u);
  for (const auto& l : wwwLog)
    EXPECT_EQ(l.protocol, l.uri == "/legacy.txt" ? "HTTP/1.1" : "HTTP/2.0") << l.uri;
  // The HTTP/1.1 request for legacy.txt needs a connection of its own, which this count leaves
  // out.
  EXPECT_EQ(connections(wwwLog, "HTTP/2.0").size(), 2u);  // the document and the API calls

  auto summary = kestrun::results::readSummary(kestrun::e2e::slurp(scratch.path("r.json")));
  ASSERT_TRUE(summary) << summary.error().text;
  ASSERT_EQ(summary->steps.size(), 20u);
  for (const auto& step : summary->steps) {
    // Each entry was sent once by each user.
    EXPECT_EQ(step.requests(), 2u) << step.url;
    EXPECT_EQ(step.ok(), 2u) << step.url;
    EXPECT_EQ(step.http2, step.url.ends_with("legacy.txt") ? 0u : 2u) << step.url;
  }
  // legacy.txt went over HTTP/1.1 because it was recorded so, not because its origin lacked
  // HTTP/2, so no origin is listed.
  EXPECT_TRUE(summary->http1Origins.empty());
  // The document's marker timed the whole page, the slowest style sheet included.
  ASSERT_EQ(summary->markers.size(), 1u);
  const auto& page = summary->markers[0];
  std::int64_t slowestMicros = 0;
  // Takes each step's fastest time and keeps the largest of them. A user's page time covers that
  // user's own slowest sheet, which is no faster than this value, so the check holds for both
  // users without matching their times.
  for (const auto& step : summary->steps)
    slowestMicros = std::max(slowestMicros, step.latency.min());
  EXPECT_GE(page.latency.min(), slowestMicros);
  EXPECT_GT(page.latency.min(), summary->steps[0].latency.max());  // the document's own time
}

// All requests go over HTTP/2 here, and the number of passes is open, so the check compares the
// report's total with the servers' logs instead of a fixed count.
TEST_F(Http2Run, ATimedRunsRequestsAreTheServersAndThePlanShowsTheGroups) {
  Origin www(docroot), statics(docroot);
  ASSERT_TRUE(www.server.ok() && statics.server.ok());
  const Outcome o = run(www, statics, {"-http", "2", "-vu", "10", "-t", "2"});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  auto summary = kestrun::results::readSummary(kestrun::e2e::slurp(scratch.path("r.json")));
  ASSERT_TRUE(summary) << summary.error().text;
  EXPECT_EQ(summary->totals.networkFailed, 0u);
  // Without network failures, each request the report counts must appear in one of the two logs.
  EXPECT_EQ(static_cast<std::uint64_t>(www.log().size() + statics.log().size()),
            summary->totals.requests);

  // Both servers were stopped when their logs were read, and the plan must still print: it needs
  // no origin that answers.
  const Outcome plan =
      run(www, statics, {"-http", "recorded", "-concurrency", "recorded", "-plan"});
  ASSERT_EQ(plan.status, 0) << plan.err;
  EXPECT_THAT(plan.out, HasSubstr("/s/00.css  think 0 s  HTTP/2 (recorded as spdy)  group 1\n"));
  EXPECT_THAT(plan.out, HasSubstr("/legacy.txt  think 0 s  HTTP/1.1  group 1\n"));
  EXPECT_THAT(plan.out, HasSubstr("/api/2.json  think 0 s  HTTP/2  group 3\n"));
  // 18 of the 20 entries are in the largest group, which leaves one for each of the other two.
  EXPECT_THAT(plan.out, HasSubstr("Groups: 3 sent one after another, the largest of 18 requests"));
}

TEST_F(Http2Run, DebugLinesNameTheProtocolOnlyWithDetail) {
  Origin www(docroot), statics(docroot);
  ASSERT_TRUE(www.server.ok() && statics.server.ok());
  const Outcome plain =
      run(www, statics, {"-http", "recorded", "-concurrency", "recorded", "-dbg"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  // The line end straight after "step ok" is part of the check, so a protocol added there would
  // fail it; the next line looks for one anywhere in the output.
  EXPECT_THAT(plain.out, HasSubstr("/s/00.css  , step ok\n"));
  EXPECT_EQ(plain.out.find("(HTTP/"), std::string::npos) << plain.out;
  const Outcome detailed =
      run(www, statics, {"-http", "recorded", "-concurrency", "recorded", "-dbg", "-detail"});
  ASSERT_EQ(detailed.status, 0) << detailed.err;
  EXPECT_THAT(detailed.out, HasSubstr("/s/00.css  , step ok (HTTP/2)\n"));
  EXPECT_THAT(detailed.out, HasSubstr("/legacy.txt  , step ok (HTTP/1.1)\n"));
}

// Only the static origin lacks HTTP/2. Its requests must still succeed over HTTP/1.1 while the
// other origin keeps HTTP/2.
TEST_F(Http2Run, AServerWithoutH2GetsHttp1AndIsNamedOnce) {
  Origin www(docroot), statics(docroot, false);
  ASSERT_TRUE(www.server.ok() && statics.server.ok());
  const Outcome o = run(www, statics, {"-http", "2", "-detail"});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  const std::string named = "HTTP/2 not offered by " + statics.url() + ": sent HTTP/1.1\n";
  const auto at = o.out.find(named);
  ASSERT_NE(at, std::string::npos) << o.out;
  // Searches on from just past the first hit: two users with sixteen requests each to this origin
  // must still produce a single notice.
  EXPECT_EQ(o.out.find(named, at + 1), std::string::npos) << o.out;
  auto summary = kestrun::results::readSummary(kestrun::e2e::slurp(scratch.path("r.json")));
  ASSERT_TRUE(summary) << summary.error().text;
  EXPECT_EQ(summary->http1Origins, std::vector<std::string>{statics.url()});
  for (const auto& step : summary->steps) EXPECT_EQ(step.ok(), 2u) << step.url;
  // The logs are read last because reading them stops the servers.
  for (const auto& l : statics.log()) EXPECT_EQ(l.protocol, "HTTP/1.1");
  for (const auto& l : www.log()) EXPECT_EQ(l.protocol, "HTTP/2.0");
}

// Fifty users over TLS for a few seconds, each origin's connections through a relay that
// counts what crossed the sockets: the report's requests are the server's, none was cut
// short, and its bytes are the sockets' to the byte, TLS handshakes and records included.
TEST_F(Http2Run, FiftyUsersRequestsAreTheServersAndItsBytesTheSockets) {
  for (int i = 0; i < 16; ++i) {  // small style sheets: the load, not the bandwidth
    char name[16];
    std::snprintf(name, sizeof name, "s/%02d.css", i);
    testkit::writeAll(docroot.file(name), std::string(3000, 'c'));
  }
  Origin www(docroot), statics(docroot);
  ASSERT_TRUE(www.server.ok() && statics.server.ok());
  // Each relay stands in front of one origin and counts bytes in both directions. The run gets the
  // relays' addresses, so its traffic passes through them.
  testkit::CountingRelay toWww(www.port), toStatics(statics.port);
  ASSERT_TRUE(toWww.ok() && toStatics.ok());
  const auto at = [](const testkit::CountingRelay& r) {
    return "https://127.0.0.1:" + std::to_string(r.port());
  };
  const Outcome o = run(at(toWww), at(toStatics),
                        {"-http", "recorded", "-concurrency", "recorded", "-vu", "50", "-t", "3"});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  // The byte counts are final once the connections have closed; compared earlier, they could miss
  // the last bytes still crossing.
  ASSERT_TRUE(toWww.waitClosed(10) && toStatics.waitClosed(10));
  auto summary = kestrun::results::readSummary(kestrun::e2e::slurp(scratch.path("r.json")));
  ASSERT_TRUE(summary) << summary.error().text;

  const auto wwwLog = www.log(), staticLog = statics.log();
  EXPECT_EQ(wwwLog.size() + staticLog.size(), summary->totals.requests);
  EXPECT_GT(summary->totals.requests, 50u * 20);  // every user made at least one pass
  for (const auto& step : summary->steps) EXPECT_EQ(step.ok(), step.requests()) << step.url;
  std::size_t notWhole = 0;
  // Adds up the lines with a status other than 200 and checks once, which gives one failure
  // instead of one for each of thousands of lines.
  for (const auto* log : {&wwwLog, &staticLog})
    for (const auto& l : *log) notWhole += l.status != 200;
  EXPECT_EQ(notWhole, 0u);
  // No stream may be left open after a run that ended by itself; the interrupted run further down
  // expects the opposite.
  EXPECT_EQ(summary->diagnostics["http2_streams_open"], 0u);
  EXPECT_EQ(summary->diagnostics["http2_connections"],
            connections(wwwLog, "HTTP/2.0").size() + connections(staticLog, "HTTP/2.0").size());

  // What the client wrote is what the relays took from clients, and what it read is what they
  // passed back. legacy.txt over HTTP/1.1 is part of both sums.
  EXPECT_EQ(summary->totals.bytesWritten, toWww.fromClients() + toStatics.fromClients());
  EXPECT_EQ(summary->totals.bytesRead, toWww.toClients() + toStatics.toClients());
}

// Against the server that misbehaves on purpose (h2c): a reset stream, a stream never
// answered, a body the server never lets in and a GOAWAY mid-run, with good steps between.
TEST(Http2FaultRun, EndsOnTimeWithEveryRequestAccountedForByItsCause) {
  // Each pass meets every fault once, and the good steps before, between and after show that users
  // carry on. As every started pass runs to its end, all the expected counts follow from the
  // number of passes.
  const auto port = testkit::freePort();
  ServerProcess server(testkit::faultServerArgs(port), port);
  ASSERT_TRUE(server.ok()) << server.output();
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  using kestrun::e2e::HarEntry;
  // 100,000 bytes exceed HTTP/2's default flow-control window of 65,535, so the rest of the body
  // must wait until the server allows more. When it does not, the write time-out ends the step.
  HarEntry upload{.method = "POST", .url = origin + "/ok", .body = std::string(100'000, 'x')};
  Scratch scratch;
  const auto file = scratch.write(
      "faults.har", kestrun::e2e::harText(R"({"http":"2c"})", {{.url = origin + "/ok"},
                                                               {.url = origin + "/rst"},
                                                               {.url = origin + "/goaway"},
                                                               {.url = origin + "/silent"},
                                                               upload,
                                                               {.url = origin + "/ok"}}));
  const Outcome o = scratch.run({"-sc", file.string(), "-vu", "2", "-t", "3", "-tr", "1", "-tw",
                                 "1", "-json", scratch.path("r.json").string()});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  auto summary = kestrun::results::readSummary(kestrun::e2e::slurp(scratch.path("r.json")));
  ASSERT_TRUE(summary) << summary.error().text;
  // 7 s in all: a pass that starts just before 3 s can still wait 1 s for the silent stream and 1
  // s for the upload, and 2 s are left as room.
  EXPECT_LT(summary->elapsedSeconds, 3 + 1 + 1 + 2);  // the test time, a pass's two time-outs
  using kestrun::results::Cause;
  const auto& steps = summary->steps;
  ASSERT_EQ(steps.size(), 6u);
  // The first step's count serves as the number of passes; the loop below confirms that no pass
  // was cut off halfway.
  const std::uint64_t passes = steps[0].requests();
  ASSERT_GT(passes, 0u);
  for (const auto& step : steps) EXPECT_EQ(step.requests(), passes) << step.url;
  EXPECT_EQ(steps[0].ok(), passes);
  EXPECT_EQ(steps[1].causes.of(Cause::streamReset), passes);
  EXPECT_EQ(steps[2].ok(), passes);  // answered, or sent again after the GOAWAY
  EXPECT_EQ(steps[3].causes.of(Cause::readTimeout), passes);
  EXPECT_EQ(steps[4].causes.of(Cause::writeTimeout), passes);
  EXPECT_EQ(steps[5].ok(), passes);
  EXPECT_EQ(summary->totals.requests, 6 * passes);
}

// Interrupted while each user's stream waits on a server that never answers: the streams
// the end cut are the ones still open.
TEST(Http2FaultRun, AnInterruptedRunCountsTheStreamsItCut) {
  const auto port = testkit::freePort();
  ServerProcess server(testkit::faultServerArgs(port), port);
  ASSERT_TRUE(server.ok()) << server.output();
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  Scratch scratch;
  const auto file = scratch.write(
      "silent.har", kestrun::e2e::harText(R"({"http":"2c"})",
                                          {{.url = origin + "/ok"}, {.url = origin + "/silent"}}));
  // The run is interrupted after 1.5 s. The test time and the read time-out are both 30 s, so
  // neither can end the silent streams first.
  const Outcome o = scratch.run({"-sc", file.string(), "-vu", "3", "-t", "30", "-tr", "30", "-json",
                                 scratch.path("r.json").string()},
                                std::chrono::milliseconds(1500));
  auto summary = kestrun::results::readSummary(kestrun::e2e::slurp(scratch.path("r.json")));
  ASSERT_TRUE(summary) << summary.error().text << o.out << o.err;
  EXPECT_TRUE(summary->interrupted);
  // One for each of the three users: the /ok stream had already finished, and the /silent one was
  // still waiting.
  EXPECT_EQ(summary->diagnostics["http2_streams_open"], 3u);
  // Both requests of a user share one connection, so there are three and not six.
  EXPECT_EQ(summary->diagnostics["http2_connections"], 3u);
}

// Neither -http nor -concurrency is given, so the protocols in the recording must have no effect:
// entries recorded as HTTP/2 or spdy go out as HTTP/1.1 too.
TEST_F(Http2Run, WithoutTheOptionsEveryRequestIsHttp1OneAtATime) {
  Origin www(docroot), statics(docroot);
  ASSERT_TRUE(www.server.ok() && statics.server.ok());
  const Outcome o = run(www, statics, {});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  const auto staticLog = statics.log();
  // 16 style sheets for each of two users, the same count as in the HTTP/2 run, so no request was
  // dropped on the way to the older protocol.
  ASSERT_EQ(staticLog.size(), 32u);
  for (const auto& l : staticLog) EXPECT_EQ(l.protocol, "HTTP/1.1");
  for (const auto& l : www.log()) EXPECT_EQ(l.protocol, "HTTP/1.1");
}

}  // namespace
