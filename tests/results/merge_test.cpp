// The merge of shard summaries: exact sums, the passes in the order they ended, and the
// checks that the shards belong together.
#include "results/merge.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "results/results_fixture.h"

namespace {
using namespace kestrun::results;

// Shard `index` of `count`: the sample summary with its own latencies and passes.
ShardFile shard(std::int64_t index, std::int64_t count = 4) {
  // Starts from the full sample so that the shards agree on settings, checksum and markers; only
  // what is set below differs between them.
  Summary s = testkit::sampleSummary();
  s.shard = ShardInfo{.index = index, .count = count, .label = {}};
  // 10 requests for shard 0 up to 13 for shard 3. The helper moves the step verdicts and responses
  // along, since a merge refuses totals that disagree.
  testkit::setRequests(s, 10 + static_cast<std::uint64_t>(index));
  s.whole = Histogram();
  s.steps[0].latency = Histogram();
  s.steps[1].latency = Histogram();  // whole holds the first step's alone
  for (int k = 0; k < 50; ++k) {
    // The values recorded in whole differ from those of the step, but both get 50. The merge
    // compares the counts: whole's must equal the sum over the steps' latencies.
    s.whole.record(1000 * (index + 1) + k * 37);
    s.steps[0].latency.record(500 + index * 100 + k);
  }
  s.steps[0].causes.byStatus = {{200, 50}};
  // Two passes each, ending 100 ms apart, shard 3 starting 250 ms after the others.
  s.startUnixMs = 1'765'800'000'000 + (index == 3 ? 250 : 0);
  s.elapsedSeconds = 2.0 + 0.1 * static_cast<double>(index);
  // Times count from the shard's own start, so shard 3's 130 and 230 ms only become 380 and 480 ms
  // once its 250 ms delay is added.
  s.series.endMs = {100 + 10 * index, 200 + 10 * index};
  s.series.scenarioMs = {index * 10, index * 10 + 1};
  // One sample, on pass 1 counted from 0, with a value that tells the shard: 0, 100, 200 or 300
  // ms.
  s.series.markers = {{"login", {{1}, {index * 100}}}};
  return {"shard-" + std::to_string(index) + ".json", s};
}

TEST(Merge, AddsEveryCountAndHistogramAndOrdersThePassesByTheirEnd) {
  // Deliberately out of order, so the results below cannot depend on the order in which the files
  // are given.
  std::vector<ShardFile> files{shard(2), shard(0), shard(3), shard(1)};
  auto merged = mergeShards(files, false);
  ASSERT_TRUE(merged) << merged.error().text;
  const Summary& m = *merged;

  // The expected sums are built from the inputs with Histogram::add, so bucket counts, extremes
  // and sums are all compared, not only a few percentiles.
  Histogram whole, step;
  std::uint64_t requests = 0;
  for (const auto& f : files) {
    whole.add(f.summary.whole);
    step.add(f.summary.steps[0].latency);
    requests += f.summary.totals.requests;
  }
  EXPECT_EQ(m.totals.requests, requests);
  // The sample's 3 passes times 4 shards. The series holds its own two passes per shard.
  EXPECT_EQ(m.totals.passes, 12u);
  EXPECT_EQ(m.whole, whole);
  EXPECT_EQ(m.whole.count(), 200u);
  for (double p : {50.0, 99.0}) EXPECT_EQ(m.whole.valueAtPercentile(p), whole.valueAtPercentile(p));
  ASSERT_EQ(m.steps.size(), 2u);
  EXPECT_EQ(m.steps[0].latency, step);
  EXPECT_EQ(m.steps[0].requests(), 200u);
  // The second step keeps the sample's 2 refused connections in each shard, and the marker its
  // count of 2 and 300 ms in total.
  EXPECT_EQ(m.steps[1].causes.of(Cause::connectionRefused), 8u);
  ASSERT_EQ(m.markers.size(), 1u);
  EXPECT_EQ(m.markers[0].count, 8u);
  EXPECT_EQ(m.markers[0].durationNs, 1'200'000'000);
  // The longest shard's own duration, 2.0 + 0.3 s. Shard 3's later start is not added to it.
  EXPECT_DOUBLE_EQ(m.elapsedSeconds, 2.3);
  EXPECT_EQ(m.startUnixMs, 1'765'800'000'000);

  // Shard 3 started 250 ms later: its passes end at 380 and 480 ms of the whole run.
  EXPECT_EQ(m.series.endMs, (std::vector<std::int64_t>{100, 110, 120, 200, 210, 220, 380, 480}));
  // Each pass keeps its own time while being moved: the ends 100, 110 and 120 ms are the first
  // passes of shards 0, 1 and 2, hence 0, 10, 20 before their second passes' 1, 11, 21.
  EXPECT_EQ(m.series.scenarioMs, (std::vector<std::int64_t>{0, 10, 20, 1, 11, 21, 30, 31}));
  // Each shard's marker sample was on its second pass.
  const auto& login = m.series.markers.at("login");
  // Pass numbers are rewritten to positions in the merged order. The second passes of shards 0, 1
  // and 2 end at 200, 210 and 220 ms, positions 3, 4 and 5; shard 3's ends last, at position 7.
  EXPECT_EQ(login.pass, (std::vector<std::uint64_t>{3, 4, 5, 7}));
  EXPECT_EQ(login.ms, (std::vector<std::int64_t>{0, 100, 200, 300}));

  ASSERT_TRUE(m.merged);
  EXPECT_EQ(m.merged->shards, 4);
  EXPECT_FALSE(m.merged->partial);
  // The merged summary stands for the whole run, so it no longer carries the shard mark of any
  // input.
  EXPECT_FALSE(m.shard);
  // What the merge writes reads back as it was.
  auto back = readSummary(writeSummary(m));
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, m);
}

// The fast paths' counts add up by name, a name only some shards have included.
TEST(Merge, AddsTheDiagnosticsByName) {
  std::vector<ShardFile> files{shard(0), shard(1), shard(2), shard(3)};
  // Sums to expect: naps 0 + 10 + 20 + 30 = 60, reads 1 from each of shards 0, 1 and 3, and
  // only_two from shard 2 alone.
  for (std::int64_t i = 0; i < 4; ++i)
    files[i].summary.diagnostics = {{"naps", 10 * i}, {i == 2 ? "only_two" : "reads", 1}};
  auto merged = mergeShards(files, false);
  ASSERT_TRUE(merged) << merged.error().text;
  const std::map<std::string, std::uint64_t> sums{{"naps", 60}, {"only_two", 1}, {"reads", 3}};
  EXPECT_EQ(merged->diagnostics, sums);
  auto back = readSummary(writeSummary(*merged));
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->diagnostics, sums);
  // A summary written before the counts existed reads with none.
  EXPECT_TRUE(readSummary(writeSummary(shard(0).summary))->diagnostics.empty());
}

TEST(Merge, RefusesShardsThatDoNotBelongTogether) {
  struct Case {
    const char* what;
    std::vector<ShardFile> files;
    std::string error;  // empty: merges
  };
  // Takes the shard by value and returns the changed copy, so a case can alter one shard inside
  // its list.
  auto with = [](ShardFile f, auto change) {
    change(f.summary);
    return f;
  };
  const Case cases[] = {
      {"another scenario",
       {shard(0), with(shard(1), [](Summary& s) { s.settings.scenarioSha256 = "b"; }), shard(2),
        shard(3)},
       "merge: shard-1.json is of another scenario than shard-0.json (checksum b against " +
           std::string(64, 'a') + ")"},
      {"other users",
       {shard(0), shard(1), with(shard(2), [](Summary& s) { s.settings.users = 11; }), shard(3)},
       "merge: shard-2.json has other settings than shard-0.json (users 11 against 10)"},
      {"another file name only",
       {shard(0), shard(1), with(shard(2), [](Summary& s) { s.settings.scenarioFile = "/x.har"; }),
        shard(3)},
       ""},
      {"another shard count",
       {shard(0), shard(1), shard(2), shard(3, 5)},
       "merge: shard-3.json is shard 3 of 5, shard-0.json one of 4"},
      {"a duplicate",
       {shard(0), shard(1), shard(1), shard(3)},
       "merge: shard 1 of 4 appears twice: in shard-1.json and in shard-1.json"},
      {"a missing shard",
       {shard(0), shard(1), shard(3)},
       "merge: shard 2 of 4 is missing (-merge-partial reports on the others)"},
      {"nothing", {}, "merge: no shard summaries to merge"},
  };
  // The messages measure the others against the first file in the list, shard-0.json. Where shard
  // 1 appears twice, shard 2 is missing as well, and the duplicate is what gets reported.
  for (const auto& c : cases) {
    auto r = mergeShards(c.files, false);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << r.error().text;
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text, c.error) << c.what;
    EXPECT_EQ(r.error().kind, kestrun::Failure::Kind::fatal) << c.what;
  }
}

// Figures no run can produce are refused, the shard named, before anything is added up.
TEST(Merge, RefusesShardsNoRunCanProduce) {
  // The change is made to shard 1 alone, so this prefix fits each case but the last. There every
  // shard is sound by itself and only the sum overflows, so the message names the marker and no
  // file.
  const std::string forged = "merge: shard-1.json holds figures no run can produce: ";
  const struct {
    std::string what;
    std::function<void(Summary&)> change;
    std::string error;
  } cases[] = {
      {"max below the buckets",
       [](Summary& s) { s.whole.setExtremes(s.whole.min(), 1, s.whole.sum()); },
       forged + "whole: min_us 2000 and max_us 1 are no extremes"},
      {"min and max inside the range but not in the end buckets",
       [](Summary& s) { s.steps[0].latency.setExtremes(600, 601, 600 * 50); },
       forged + "steps[0].latency: min_us 600 or max_us 601 outside the buckets"},
      {"a sum outside count times the extremes",
       [](Summary& s) { s.whole.setExtremes(s.whole.min(), s.whole.max(), 5); },
       forged + "whole: sum_us 5 outside count times the extremes"},
      {"bucket counts that wrap",
       [](Summary& s) {
         // The sample's 3 passes stay in their buckets, so a 64-bit total would be 3 + (2^64 - 1)
         // + 2, which wraps round to a harmless looking 4.
         s.passes.setCountAt(Histogram::indexOf(5000), ~std::uint64_t{0});
         s.passes.setCountAt(Histogram::indexOf(6000), 2);
       },
       forged + "scenario_time: bucket counts overflow"},
      {"requests other than the steps' verdicts", [](Summary& s) { s.totals.requests += 1; },
       forged + "totals.requests 12 is not step_ok 7 + step_bad 4"},
      {"a negative time", [](Summary& s) { s.totals.responseTimeHtmlNs = -5; },
       forged + "totals.response_time_html_ns -5 is negative"},
      {"an infinite elapsed time",
       [](Summary& s) { s.elapsedSeconds = std::numeric_limits<double>::infinity(); },
       forged + "elapsed_s inf is no duration"},
      {"a whole histogram apart from the steps'", [](Summary& s) { s.whole.record(5); },
       forged + "the steps' latency counts do not add up to whole's count"},
      {"durations that overflow once added",
       [](Summary& s) { s.markers[0].durationNs = std::numeric_limits<std::int64_t>::max(); },
       "merge: the summaries cannot be added up: marker login duration_ns of the summaries "
       "added up would overflow"},
  };
  for (const auto& c : cases) {
    // All four shards are present, so no case can fail for a missing one instead of for its
    // changed figure.
    std::vector<ShardFile> files{shard(0), shard(1), shard(2), shard(3)};
    // The wrapping buckets of 5000 and 6000 µs lie above the passes' max of 2000 µs, so copying
    // the summary after the change would lose them.
    c.change(files[1].summary);  // in place: a copy keeps only the buckets up to max_us
    auto r = mergeShards(files, false);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text, c.error) << c.what;
    EXPECT_EQ(r.error().kind, kestrun::Failure::Kind::fatal) << c.what;
  }
}

TEST(Merge, PartialReportsOnTheShardsThatAreThere) {
  auto r = mergeShards({shard(0), shard(1), shard(3)}, true);
  ASSERT_TRUE(r) << r.error().text;
  // The totals cover the shards given and are not scaled up for the absent shard 2.
  EXPECT_EQ(r->totals.requests, 10u + 11u + 13u);
  ASSERT_TRUE(r->merged);
  EXPECT_TRUE(r->merged->partial);
  // The number of shards added up, against the 4 the run was split into.
  EXPECT_EQ(r->merged->merged, 3);
  EXPECT_NE(writeSummary(*r).find("\"partial\": true"), std::string::npos) << writeSummary(*r);
  // A duplicate stays an error.
  EXPECT_FALSE(mergeShards({shard(0), shard(0)}, true));
}

}  // namespace
