// The merge mode: the summaries of a sharded run's shards read and added up into one.
// Internal to src/run: not for use outside it.
// The report of one run is made from that sum.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "results/summary.h"
#include "scenario/model.h"

namespace kestrun::run {

// The files a -merge list names: comma-separated names, each of which may be a glob
// pattern. A pattern that matches nothing is an error, as is an empty list.
Result<std::vector<std::string>> mergeFiles(std::string_view list);

// A summary larger than this is refused: one of a million passes is some tens of megabytes.
inline constexpr std::uint64_t maxSummaryBytes = std::uint64_t{256} << 20;

// Reads the named summaries and merges them.
Result<results::Summary> readAndMerge(const std::vector<std::string>& files, bool allowMissing);

// The scenario facts the report shows, as one process would have read them.
scenario::EX reportExOf(const results::Summary& s);

}  // namespace kestrun::run
