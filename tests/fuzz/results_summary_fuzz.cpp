// Fuzzes the summary reader and the merge: any text is read or refused with a message; a
// summary read back from what the writer made of it is the same; and two copies of it, as two
// shards, merge or are refused without undefined behaviour (the sanitizers watch the sums).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "results/consistency.h"
#include "results/merge.h"
#include "results/summary.h"

using namespace kestrun::results;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = readSummary(text);
  if (!read) return 0;
  // What a run can produce is written and read back unchanged.
  if (checkConsistent(*read)) {
    auto again = readSummary(writeSummary(*read));
    if (!again || !(*again == *read)) std::abort();
  }
  std::vector<ShardFile> shards(2);
  for (std::int64_t i = 0; i < 2; ++i) {
    shards[i] = {"shard-" + std::to_string(i), *read};
    shards[i].summary.shard = ShardInfo{.index = i, .count = 2, .label = {}};
  }
  auto merged = mergeShards(shards, false);
  // What the merge accepted adds up to what a run could produce.
  if (merged && !checkConsistent(*merged)) std::abort();
  if (merged) (void)reportFigures(merged->totals, merged->elapsedSeconds);
  return 0;
}
