#include "load/registry.h"

#include <mutex>

namespace kestrun::load {

RegistryData ResultRegistry::snapshot() const {
  std::shared_lock lock(m_);
  return data_;
}

std::uint64_t ResultRegistry::addToResults(const ScenarioResult& result) {
  std::unique_lock lock(m_);
  return records::addPass(data_, result);
}

}  // namespace kestrun::load
