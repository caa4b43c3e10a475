// The result registry. Finished passes are folded into totals as they register; what the
// reports need per pass (one scenario-time sample, one sample per marker) is kept apart.
#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "load/result.h"

namespace kestrun::load {

// Count and nanosecond sum of one marker over the passes that recorded it.
struct MarkersPack {
  std::uint64_t Count = 0;
  std::int64_t Duration = 0;
};

struct MarkerRecord {
  MarkersPack pack;
  std::vector<double> samplesMs;  // one whole-millisecond value per recording pass
};

struct RegistryData {
  std::uint64_t resId = 0;              // last registration number given; also the number of passes
  ScenarioResult totals;                // every counter and sum added up (Markers stays empty)
  std::vector<double> scenarioTimesMs;  // each pass's ResponseTime in whole ms, in order
  std::map<std::string, MarkerRecord> markers;
};

class ResultRegistry {
 public:
  // Registers a finished pass under the next number, which it returns.
  std::uint64_t addToResults(const ScenarioResult& result);

  // Holds the read lock for as long as it lives.
  class Reader {
   public:
    explicit Reader(const ResultRegistry& r) : lock_(r.m_), data_(r.data_) {}
    const RegistryData& operator*() const { return data_; }
    const RegistryData* operator->() const { return &data_; }

   private:
    std::shared_lock<std::shared_mutex> lock_;
    const RegistryData& data_;
  };
  Reader read() const { return Reader(*this); }

  // A copy taken under the read lock, for work that should not hold it (the reports).
  RegistryData snapshot() const;

 private:
  mutable std::shared_mutex m_;
  RegistryData data_;  // guarded by m_: written under the unique lock, read under the shared one
};

// Adds every counter and sum of `from` to `to` (markers aside).
void addCounters(ScenarioResult& to, const ScenarioResult& from);

}  // namespace kestrun::load
