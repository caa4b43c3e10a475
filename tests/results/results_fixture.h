// A summary with every part filled, for the round-trip and format tests.
#pragma once

#include "results/summary.h"

namespace kestrun::results::testkit {

// The figures agree with each other, and several tests depend on it: the steps hold 4 + 5
// requests, the 9 of the totals. When changing one number, change those derived from it.
inline Summary sampleSummary() {
  Summary s;
  s.version = "0.3.1";
  // The quotes and the non-ASCII letters make the round trip go through escaping and UTF-8.
  s.settings = {.users = 10,
                .testTimeSeconds = 5,
                .fadeInSeconds = 1,
                .readTimeoutSeconds = 10,
                .writeTimeoutSeconds = 10,
                .breakOnError = false,
                .title = "Shop \"demo\" — ünïcode",
                .author = "Ann Author",
                .organization = "Org & Co",
                .scenarioFile = "/tmp/shop.har",
                .scenarioSha256 = std::string(64, 'a')};
  s.startUnixMs = 1'765'800'000'123;
  s.endUnixMs = s.startUnixMs + 2000;
  s.elapsedSeconds = 2.0;
  // 9 requests less 2 network failures leave 7 responses, 6 + 1. The 4 bad steps are the two 500s
  // and the two refused connections.
  s.totals = {.passes = 3,
              .requests = 9,
              .networkFailed = 2,
              .success = 4,
              .badFailed = 2,
              .stepBad = 4,
              .stepOk = 5,
              .responsesGet = 6,
              .responsesPut = 1,
              .responsesHtml = 7,
              .responsesBinary = 0,
              .responseTimeNs = 5'000'000,
              .responseTimeGetNs = 4'000'000,
              .responseTimePostNs = 1'000'000,
              .responseTimeHtmlNs = 5'000'000,
              .bytesRead = 123456,
              .bytesWritten = 7890};
  StepRow page;
  page.index = 0;
  page.method = "GET";
  page.url = "http://127.0.0.1:8080/page";
  page.marker = "login";
  page.recordedStatus = 200;
  page.causes.byStatus = {{200, 4}};
  for (int v : {900, 1000, 1100, 80'000}) page.latency.record(v);
  StepRow slow;
  slow.index = 1;
  slow.method = "POST";
  slow.url = "http://127.0.0.1:8080/slow";
  slow.recordedStatus = 201;
  slow.causes.byStatus = {{201, 1}, {500, 2}};
  slow.causes.byCause[static_cast<std::size_t>(Cause::connectionRefused)] = 2;
  // Three values for five requests: the two refused connections have no latency. With the page's
  // four, whole holds 7.
  for (int v : {300'000, 300'000, 310'500}) slow.latency.record(v);
  s.steps = {page, slow};
  MarkerRow login;
  login.name = "login";
  login.count = 2;
  // The sum of the two latencies below, in nanoseconds, where the histogram takes microseconds.
  login.durationNs = 300'000'000;
  login.latency.record(100'000);
  login.latency.record(200'000);
  s.markers = {login};
  s.whole.add(page.latency);
  s.whole.add(slow.latency);
  // In microseconds; the series below gives the same passes in whole milliseconds.
  for (int v : {1000, 2000, 2000}) s.passes.record(v);
  s.thresholds = {{"p95<500", 310.527, "ms", true}, {"errors<1%", 44.4, "%", false}};
  s.series.endMs = {500, 1200, 1900};
  s.series.scenarioMs = {1, 2, 2};
  s.series.markers["login"] = {{0, 2}, {100, 200}};
  s.shard = ShardInfo{.index = 1, .count = 4, .label = "node-b"};
  return s;
}

// Sets the request count, keeping the totals that must agree with it in step: the step
// verdicts and the responses.
inline void setRequests(Summary& s, std::uint64_t n) {
  // n must be at least stepBad, as the subtraction is unsigned and would wrap. With the sample's
  // figures n = 11 gives stepOk 11 - 4 = 7 and responsesGet 11 - 2 - 1 = 8. The steps' own causes
  // are left alone.
  s.totals.requests = n;
  s.totals.stepOk = n - s.totals.stepBad;
  s.totals.responsesGet =
      static_cast<std::int64_t>(n - s.totals.networkFailed) - s.totals.responsesPut;
}

}  // namespace kestrun::results::testkit
