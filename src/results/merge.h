// Shards of one run added up into the summary of the whole run, exactly.
// Counts add, histograms add bucket by bucket, and the passes are put in the order they ended.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "results/summary.h"

namespace kestrun::results {

struct ShardFile {
  std::string name;  // for the messages
  Summary summary;
};

// Checks that the shards belong together (one scenario, one set of settings, one shard
// count, each shard once) and adds them up. A missing shard fails unless `allowMissing`,
// which marks the result partial. Thresholds are left for the caller to judge again.
Result<Summary> mergeShards(const std::vector<ShardFile>& shards, bool allowMissing);

}  // namespace kestrun::results
