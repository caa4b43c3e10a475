// The merge mode as a whole program: shard summaries on disk, one report, the statuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "e2e/run_binary.h"
#include "results/results_fixture.h"
#include "results/summary.h"

namespace {
using kestrun::e2e::Outcome;
using kestrun::e2e::Scratch;
using ::testing::HasSubstr;

class MergeRun : public ::testing::Test {
 protected:
  // Shard `index` of 4 with 10 + index requests, written to shard-<index>.json.
  void writeShard(int index) {
    auto s = kestrun::results::testkit::sampleSummary();
    s.shard = kestrun::results::ShardInfo{.index = index, .count = 4, .label = {}};
    kestrun::results::testkit::setRequests(s, 10 + static_cast<std::uint64_t>(index));
    dir.write("shard-" + std::to_string(index) + ".json", kestrun::results::writeSummary(s));
  }
  std::string pattern() const { return (dir.path("") / "shard-*.json").string(); }

  Scratch dir;
};

TEST_F(MergeRun, ReportsOnTheWholeRunAndRefusesAMissingShard) {
  for (int i : {0, 1, 3}) writeShard(i);
  Outcome o = dir.run({"-merge", pattern()});
  EXPECT_EQ(o.status, 2) << o.out << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(o.err, HasSubstr("merge: shard 2 of 4 is missing (-merge-partial reports on the "
                               "others)"));

  o = dir.run({"-merge", pattern(), "-merge-partial"});
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_THAT(o.out, HasSubstr("Requests total:                         34 req"));
  EXPECT_THAT(o.err, HasSubstr("merged 3 of 4 shards: the result is partial"));

  writeShard(2);
  // A list of names works as the pattern does.
  std::string list;
  // The comma goes before each name but the first, so the list has no empty item at either end.
  for (int i = 0; i < 4; ++i)
    list += (i ? "," : "") + dir.path("shard-" + std::to_string(i) + ".json").string();
  for (const std::string& files : {pattern(), list}) {
    o = dir.run({"-merge", files});
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_THAT(o.out, HasSubstr("Requests total:                         46 req")) << files;
    EXPECT_EQ(o.err, "") << files;
  }

  o = dir.run({"-merge", dir.path("none-*.json").string()});
  EXPECT_EQ(o.status, 2);
  EXPECT_THAT(o.err, HasSubstr("merge: no file matches"));
  // This parses as JSON, so the refusal has to come from what the object holds.
  dir.write("broken.json", "{\"schema\": 1}");
  o = dir.run({"-merge", dir.path("broken.json").string()});
  EXPECT_EQ(o.status, 2);
  EXPECT_THAT(o.err, HasSubstr("broken.json: not a summary: "));
}

// What is no summary is refused with one line, read no further than its first byte or its
// size shows: an endless device, a file over the limit.
TEST_F(MergeRun, RefusesEndlessAndOversizedFilesUnread) {
  const std::string big = dir.write("big.json", "{\"schema\": 1, ").string();
  std::filesystem::resize_file(big, std::uintmax_t{300} << 20);
  const struct {
    std::string file, line;
  } cases[] = {
      {"/dev/zero", "/dev/zero: not a summary: "},
      {big, big + ": larger than 256 MiB: no summary is that large"},
  };
  for (const auto& c : cases) {
    Outcome o = dir.run({"-merge", c.file});
    EXPECT_EQ(o.status, 2) << c.file;
    EXPECT_EQ(o.out, "") << c.file;
    EXPECT_THAT(o.err, HasSubstr(c.line)) << c.file;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
  }
}

}  // namespace
