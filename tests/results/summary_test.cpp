/*
 * Checks that a summary survives being written as JSON and read back, and that the JSON layer
 * beneath does the same for texts and numbers. Most tests take the fixture's sample, change a
 * part, pass it through writeSummary and readSummary and compare. The report figures are read with
 * json::parse directly, as the reader of a file would find them. Damaged text must come back as an
 * error, which for a wrong member names it.
 */
#include "results/summary.h"

#include <gtest/gtest.h>

#include "results/json.h"
#include "results_fixture.h"

namespace kestrun::results {
namespace {

TEST(Summary, ReadsBackWhatItWrote) {
  const Summary s = testkit::sampleSummary();
  const std::string text = writeSummary(s);
  auto back = readSummary(text);
  ASSERT_TRUE(back) << back.error().text;
  // The parts are compared before the whole so that a failure shows which part differs.
  EXPECT_EQ(back->settings, s.settings);
  EXPECT_EQ(back->totals, s.totals);
  EXPECT_EQ(back->steps, s.steps);
  EXPECT_EQ(back->markers, s.markers);
  EXPECT_EQ(back->series, s.series);
  EXPECT_EQ(*back, s);
  // And once more: the text is stable.
  EXPECT_EQ(writeSummary(*back), text);

  // The opposite state of the optional parts: no shard, and an interrupted run.
  Summary plain = s;
  plain.shard.reset();
  plain.interrupted = true;
  auto again = readSummary(writeSummary(plain));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, plain);
}

TEST(Summary, OpenWorkloadSectionOnlyWhenTheRunHadOne) {
  Summary s = testkit::sampleSummary();
  // A run without an open workload writes no such key at all, not an empty section.
  EXPECT_EQ(writeSummary(s).find("\"open\""), std::string::npos);
  OpenWorkload open{.rate = 12.5, .maxUsers = 125, .dropped = 7, .corrected = {}};
  for (std::int64_t us : {900, 1'500'000, 2'000'000}) open.corrected.record(us);
  s.open = open;
  auto back = readSummary(writeSummary(s));
  ASSERT_TRUE(back) << back.error().text;
  ASSERT_TRUE(back->open);
  EXPECT_EQ(*back->open, open);
  EXPECT_EQ(back->open->corrected.valueAtPercentile(99), open.corrected.valueAtPercentile(99));
}

TEST(Summary, HttpTwoMembersOnlyWhenTheRunUsedIt) {
  Summary s = testkit::sampleSummary();
  const std::string plain = writeSummary(s);
  EXPECT_EQ(plain.find("http2_responses"), std::string::npos);
  EXPECT_EQ(plain.find("http1_origins"), std::string::npos);
  // Both are unset in the sample; once set, they have to be written and read back.
  s.steps.at(0).http2 = 3;
  s.http1Origins = {"https://a.example:8443", "https://b.example"};
  auto back = readSummary(writeSummary(s));
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, s);
}

TEST(Summary, FiguresAreNumbersAsTheReportComputesThem) {
  const Summary s = testkit::sampleSummary();
  auto root = json::parse(writeSummary(s));
  ASSERT_TRUE(root);
  const json::Value& report = *root->find("report");
  EXPECT_EQ(report.find("requests")->integer(), 9);
  EXPECT_EQ(report.find("network_failed")->integer(), 2);
  // 4 successes over 2 s; 5,000,000 ns over 7 answered requests is 0 ms; per pass 1 ms.
  EXPECT_EQ(report.find("success_rate_per_s")->integer(), 2);
  EXPECT_EQ(report.find("response_time_avg_ms")->integer(), 0);
  // Averages are cut to whole milliseconds, not rounded: 5 ms over 3 passes is 1.67 and gives 1.
  // The login marker has 300 ms over 2, so 150.
  EXPECT_EQ(report.find("scenario_time_avg_ms")->integer(), 1);
  EXPECT_EQ(report.find("markers")->find("login")->integer(), 150);
  const json::Value& step = (*root->find("steps")->array())[1];
  // One 201, two 500s and two refused connections. The 201 was the recorded status and passes,
  // which leaves 4 failed.
  EXPECT_EQ(step.find("count")->integer(), 5);
  EXPECT_EQ(step.find("failed")->integer(), 4);
  EXPECT_EQ(step.find("causes")->find("connection refused")->integer(), 2);
  const json::Value& latency = *step.find("latency");
  // A percentile reports the upper end of its bucket, while min and max are kept exactly.
  EXPECT_EQ(latency.find("p50_ms")->number(), 300.031);  // 300,000 µs is in [299,904, 300,031]
  EXPECT_EQ(latency.find("max_ms")->number(), 310.5);
  EXPECT_EQ(latency.find("min_ms")->number(), 300.0);
}

TEST(Summary, BrokenFilesAreRefusedWithTheMemberNamed) {
  const std::string good = writeSummary(testkit::sampleSummary());
  struct Case {
    std::string from, to, message;
  };
  const Case cases[] = {
      {"\"schema\": 2", "\"schema\": 99", "schema 99 is not 1"},
      {"\"users\": 10", "\"users\": \"ten\"", "settings.users: not an integer"},
      {"\"passes\": 3", "\"passes\": -3", "totals.passes: negative"},
      {"\"hdr\": \"", "\"hdr\": \"x", "summary.whole.hdr: histogram"},
      {"\"connection refused\"", "\"gremlins\"", "steps[1].causes.gremlins: not a cause count"},
      {"\"interrupted\": false", "\"interrupted\": 0", "summary.interrupted: not a boolean"},
  };
  // Each case spoils one place in a good text, the first match of from, so the error can only come
  // from there.
  for (const auto& c : cases) {
    std::string text = good;
    const auto at = text.find(c.from);
    // If the written layout changes, this stops with the missing text shown; replace would throw
    // on npos.
    ASSERT_NE(at, std::string::npos) << c.from;
    text.replace(at, c.from.size(), c.to);
    auto r = readSummary(text);
    ASSERT_FALSE(r) << c.to;
    EXPECT_NE(r.error().text.find(c.message), std::string::npos) << r.error().text;
  }
  // An empty text, a root that is no object, an object cut short, text after the end, and 200
  // levels of unclosed nesting. Each must give an error.
  for (std::string bad : {std::string(), std::string("[]"), std::string("{\"schema\": 1"),
                          std::string("{} x"), std::string(200, '[')})
    EXPECT_FALSE(readSummary(bad)) << bad;
}

TEST(Json, TextsAndNumbersSurviveAWriteAndARead) {
  // The integer is -(2^53 + 1), which a double cannot hold, so it survives only if it is never
  // converted to one on the way.
  json::Object o{{"s", "tab\t quote\" back\\ nl\n ctl\x01 é"},
                 {"i", std::int64_t{-9007199254740993}},
                 {"d", 0.1},
                 {"whole", 2.0},
                 {"list", json::Array{1, 2, 3}},
                 {"empty", json::Object{}}};
  auto back = json::parse(json::write(json::Value(o)));
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back->find("s")->string(), "tab\t quote\" back\\ nl\n ctl\x01 é");
  EXPECT_EQ(back->find("i")->integer(), -9007199254740993);
  EXPECT_EQ(back->find("d")->number(), 0.1);
  EXPECT_FALSE(back->find("whole")->integer());  // a double stays a double
  EXPECT_EQ(back->find("list")->array()->size(), 3u);
  // Two escapes that form a surrogate pair must be joined into one character, U+1F600, which is
  // four bytes in UTF-8.
  EXPECT_EQ(*json::parse("\"\\ud83d\\ude00\"")->string(), "\xF0\x9F\x98\x80");
}

TEST(Json, RefusesBrokenStrings) {
  // In turn: no closing quote, an end inside an escape, an unknown escape, too few hex digits, a
  // digit that is not hex, and a raw tab, which JSON allows only escaped.
  for (std::string_view bad :
       {"\"open", "\"a\\", "\"\\x\"", "\"\\u12\"", "\"\\u12g4\"", "\"tab\there\""})
    EXPECT_FALSE(json::parse(bad)) << bad;
}

}  // namespace
}  // namespace kestrun::results
