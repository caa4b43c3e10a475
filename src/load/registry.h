// The result registry: finished passes from any thread, folded into totals as they come.
// What it holds is the data of results/pass.h. Each load thread folds into a shard of its own, so
// that ending a pass never waits on another thread; readers add the shards up.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "load/result.h"

namespace kestrun::load {

class ResultRegistry {
 public:
  // Registers a finished pass in the shard of load thread `thread` and returns the number of
  // passes that shard now holds (with one thread: the pass's number among all).
  std::uint64_t addToResults(const ScenarioResult& result, std::size_t thread = 0);

  // Whether each pass's samples and end are kept (the default): only the charts of the PDF
  // and the JSON summary read them, and they grow with every pass. Set before the load starts.
  void keepSeries(bool keep) { keepSeries_ = keep; }

  // Every shard's passes in one record: the totals added up, the per-pass series in the
  // order the passes ended (their end on the steady clock, which each shard keeps in its
  // order of registration) and the markers' pass places renumbered in that order.
  RegistryData snapshot() const;

  // The snapshot behind a pointer, for code that reads a field or two.
  class Reader {
   public:
    explicit Reader(const ResultRegistry& r) : data_(r.snapshot()) {}
    const RegistryData& operator*() const { return data_; }
    const RegistryData* operator->() const { return &data_; }

   private:
    RegistryData data_;
  };
  Reader read() const { return Reader(*this); }

  // The counters and sums added up over the shards (no markers, no series), and the passes
  // registered: cheap enough for a reader that asks every second while the load runs.
  struct Totals {
    ScenarioResult totals;
    std::uint64_t passes = 0;
  };
  Totals totals() const;

 private:
  // Threads beyond this many share shards (thread number modulo the count).
  static constexpr std::size_t shardCount = 64;
  // On cache lines of its own: the threads write theirs at every pass's end.
  struct alignas(64) Shard {
    mutable std::mutex m;
    RegistryData data;  // guarded by m
  };
  std::array<Shard, shardCount> shards_;
  bool keepSeries_ = true;
};

}  // namespace kestrun::load
