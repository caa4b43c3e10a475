#include "load/registry.h"

#include <chrono>
#include <mutex>

namespace kestrun::load {

RegistryData ResultRegistry::snapshot() const {
  std::shared_lock lock(m_);
  return data_;
}

std::uint64_t ResultRegistry::addToResults(const ScenarioResult& result) {
  std::unique_lock lock(m_);
  if (keepSeries_) {
    const auto end = std::chrono::steady_clock::now().time_since_epoch();
    data_.passEndNs.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(end).count());
  }
  return results::addPass(data_, result, keepSeries_);
}

}  // namespace kestrun::load
