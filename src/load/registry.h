// The result registry: finished passes registered from any thread, folded into totals as
// they come (results/pass.h).
#pragma once

#include <cstdint>
#include <shared_mutex>

#include "load/result.h"

namespace kestrun::load {

class ResultRegistry {
 public:
  // Registers a finished pass under the next number, which it returns.
  std::uint64_t addToResults(const ScenarioResult& result);

  // Whether each pass's samples and end are kept (the default): only the charts of the PDF
  // and the JSON summary read them, and they grow with every pass. Set before the load starts.
  void keepSeries(bool keep) { keepSeries_ = keep; }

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

  // A copy taken under the read lock, for work that must not hold it: the reports, while
  // passes that outlive the load still register.
  RegistryData snapshot() const;

 private:
  mutable std::shared_mutex m_;
  RegistryData data_;  // guarded by m_: written under the unique lock, read under the shared one
  bool keepSeries_ = true;
};

}  // namespace kestrun::load
