#include "load/registry.h"

#include <mutex>

namespace kestrun::load {

void addCounters(ScenarioResult& to, const ScenarioResult& from) {
  for (auto field : resultCounters) to.*field += from.*field;
  for (auto field : resultSums) to.*field += from.*field;
}

RegistryData ResultRegistry::snapshot() const {
  std::shared_lock lock(m_);
  return data_;
}

std::uint64_t ResultRegistry::addToResults(const ScenarioResult& result) {
  std::unique_lock lock(m_);
  addCounters(data_.totals, result);
  data_.scenarioTimesMs.push_back(static_cast<double>(result.ResponseTime / 1'000'000));
  for (const auto& [name, nanos] : result.Markers) {
    MarkerRecord& rec = data_.markers[name];
    rec.pack.Count += 1;
    rec.pack.Duration += nanos;
    rec.samplesMs.push_back(static_cast<double>(nanos / 1'000'000));
  }
  return ++data_.resId;
}

}  // namespace kestrun::load
