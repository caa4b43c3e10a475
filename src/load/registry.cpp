// A finished pass folded into its thread's shard, and the shards added up for the readers.
#include "load/registry.h"

#include <algorithm>
#include <chrono>
#include <tuple>
#include <utility>
#include <vector>

namespace kestrun::load {
namespace {

// One shard's series: each pass's end, its place in its shard, and the shard's number.
using PassEnd = std::tuple<std::int64_t, std::size_t, std::size_t>;  // end, shard, place

// Appends the markers of `from` to `to`, their pass places mapped to the merged order.
void addMarkers(RegistryData& to, const RegistryData& from,
                const std::vector<std::uint64_t>& place) {
  for (const auto& [name, rec] : from.markers) {
    MarkerRecord& into = to.markers[name];
    into.pack.Count += rec.pack.Count;
    into.pack.Duration += rec.pack.Duration;
    into.samplesMs.insert(into.samplesMs.end(), rec.samplesMs.begin(), rec.samplesMs.end());
    for (std::uint64_t p : rec.passes) into.passes.push_back(place[p]);
  }
}

// A marker's samples in the order of the passes that recorded them.
void orderByPass(MarkerRecord& rec) {
  if (std::is_sorted(rec.passes.begin(), rec.passes.end())) return;
  std::vector<std::pair<std::uint64_t, std::int64_t>> byPass;
  byPass.reserve(rec.passes.size());
  for (std::size_t i = 0; i < rec.passes.size(); ++i)
    byPass.emplace_back(rec.passes[i], rec.samplesMs[i]);
  std::sort(byPass.begin(), byPass.end());
  for (std::size_t i = 0; i < byPass.size(); ++i)
    std::tie(rec.passes[i], rec.samplesMs[i]) = byPass[i];
}

}  // namespace

std::uint64_t ResultRegistry::addToResults(const ScenarioResult& result, std::size_t thread) {
  Shard& shard = shards_[thread % shardCount];
  std::lock_guard lock(shard.m);
  if (keepSeries_) {
    // Read under the shard's lock: its passes' ends stay in their order of registration.
    const auto end = std::chrono::steady_clock::now().time_since_epoch();
    shard.data.passEndNs.push_back(
        std::chrono::duration_cast<std::chrono::nanoseconds>(end).count());
  }
  return results::addPass(shard.data, result, keepSeries_);
}

ResultRegistry::Totals ResultRegistry::totals() const {
  Totals t;
  for (const Shard& shard : shards_) {
    std::lock_guard lock(shard.m);
    addCounters(t.totals, shard.data.totals);
    t.passes += shard.data.resId;
  }
  return t;
}

RegistryData ResultRegistry::snapshot() const {
  std::vector<RegistryData> copies;
  for (const Shard& shard : shards_) {
    std::lock_guard lock(shard.m);
    if (shard.data.resId > 0) copies.push_back(shard.data);
  }
  if (copies.size() == 1) return std::move(copies.front());
  RegistryData merged;
  // Without the series every place is 0 (none are kept), and only the totals and the
  // markers' packs are added up.
  std::vector<PassEnd> ends;
  for (std::size_t s = 0; s < copies.size(); ++s)
    for (std::size_t i = 0; i < copies[s].passEndNs.size(); ++i)
      ends.emplace_back(copies[s].passEndNs[i], s, i);
  std::sort(ends.begin(), ends.end());
  std::vector<std::vector<std::uint64_t>> place(copies.size());
  for (std::size_t s = 0; s < copies.size(); ++s) place[s].resize(copies[s].passEndNs.size());
  for (const auto& [end, s, i] : ends) {
    place[s][i] = merged.passEndNs.size();
    merged.passEndNs.push_back(end);
    merged.scenarioTimesMs.push_back(copies[s].scenarioTimesMs[i]);
  }
  for (std::size_t s = 0; s < copies.size(); ++s) {
    addCounters(merged.totals, copies[s].totals);
    merged.resId += copies[s].resId;
    addMarkers(merged, copies[s], place[s]);
  }
  for (auto& [name, rec] : merged.markers) orderByPass(rec);
  return merged;
}

}  // namespace kestrun::load
