// The protocol and concurrency a recording is replayed with.
#include "scenario/replay.h"

#include <gtest/gtest.h>

namespace kestrun::scenario {
namespace {

TEST(ReplayMode, CommandLineOverridesTheScenarioAndUnknownValuesAreNamed) {
  EX ex;
  EXPECT_EQ(readReplayMode(ex, {})->http, HttpMode::http1);
  EXPECT_FALSE(readReplayMode(ex, {})->recordedConcurrency);
  ex.Http = "recorded";
  ex.Concurrency = "recorded";
  EXPECT_EQ(readReplayMode(ex, {})->http, HttpMode::recorded);
  EXPECT_TRUE(readReplayMode(ex, {})->recordedConcurrency);
  const auto cli = readReplayMode(ex, {.http = "1.1", .concurrency = "none"});
  EXPECT_EQ(cli->http, HttpMode::http1);
  EXPECT_FALSE(cli->recordedConcurrency);
  EXPECT_EQ(readReplayMode(ex, {.http = "2c", .concurrency = ""})->http, HttpMode::cleartext);

  ex.Http = "3";
  auto bad = readReplayMode(ex, {});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text.find("ex.http: \"3\""), std::string::npos) << bad.error().text;
  ex.Http.clear();
  bad = readReplayMode(ex, {.http = "", .concurrency = "all"});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text.find("-concurrency: \"all\""), std::string::npos);
}

TEST(ReplayMode, RecordedVersionSpellings) {
  const std::pair<const char*, RecordedHttp> cases[] = {
      {"h2", RecordedHttp::http2},       {"http/2.0", RecordedHttp::http2},
      {"HTTP/2.0", RecordedHttp::http2}, {"HTTP/2", RecordedHttp::http2},
      {"spdy", RecordedHttp::later},     {"h3", RecordedHttp::later},
      {"HTTP/3", RecordedHttp::later},   {"h3-29", RecordedHttp::later},
      {"HTTP/1.1", RecordedHttp::http1}, {"http/1.0", RecordedHttp::http1},
      {"", RecordedHttp::http1},         {"unknown", RecordedHttp::http1},
  };
  for (const auto& [text, want] : cases) {
    Entry e;
    e.Request.HttpVersion = text;
    EXPECT_EQ(recordedHttp(e), want) << text;
  }
  Entry cached;  // no request version: the response's
  cached.Response.HttpVersion = "h2";
  EXPECT_EQ(recordedHttp(cached), RecordedHttp::http2);

  Entry h1, h2;
  h2.Request.HttpVersion = "h2";
  EXPECT_FALSE(wantsHttp2(HttpMode::recorded, h1));
  EXPECT_TRUE(wantsHttp2(HttpMode::recorded, h2));
  EXPECT_TRUE(wantsHttp2(HttpMode::http2, h1));
  EXPECT_FALSE(wantsHttp2(HttpMode::http1, h2));
}

Entry at(const char* start, float ms, const char* page = "p1") {
  Entry e;
  e.StartedDateTime = start;
  e.Time = ms;
  e.Pageref = page;
  return e;
}

TEST(ReplayMode, GroupsAreTheRequestsStartedWhileAnEarlierOneWasInFlight) {
  const std::vector<Entry> entries = {
      at("2024-01-01T00:00:00.000Z", 100),      // the page: 0 to 100 ms
      at("2024-01-01T00:00:00.050Z", 10),       // in flight of the page
      at("2024-01-01T00:00:00.090Z", 200),      // still within the page: to 290 ms
      at("2024-01-01T00:00:00.200Z", 10),       // after the page, within the one before
      at("2024-01-01T00:00:00.290Z", 5),        // starts as the last member ends: a new group
      at("2024-01-01T00:00:00.291Z", 5),        // overlaps it
      at("not a time", 5),                      // alone
      at("2024-01-01T00:00:00.292Z", 5),        // the one before it had no time: alone
      at("2024-01-01T00:00:00.293Z", 5, "p2"),  // overlaps, but of another page
  };
  std::vector<const Entry*> steps;
  for (const auto& e : entries) steps.push_back(&e);
  EXPECT_EQ(recordedGroups(steps), (std::vector<std::size_t>{0, 4, 6, 7, 8}));
  EXPECT_TRUE(recordedGroups({}).empty());
}

}  // namespace
}  // namespace kestrun::scenario
