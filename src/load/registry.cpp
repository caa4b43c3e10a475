#include "load/registry.h"

#include <mutex>

namespace kestrun::load {

void addCounters(ScenarioResult& to, const ScenarioResult& from) {
  to.Requests += from.Requests;
  to.Success += from.Success;
  to.NetworkFailed += from.NetworkFailed;
  to.BadFailed += from.BadFailed;
  to.StepOk += from.StepOk;
  to.StepBad += from.StepBad;
  to.ResponseGet += from.ResponseGet;
  to.ResponsePut += from.ResponsePut;
  to.ResponseHtml += from.ResponseHtml;
  to.ResponseBinary += from.ResponseBinary;
  to.ResponseTime += from.ResponseTime;
  to.ResponseTimeGet += from.ResponseTimeGet;
  to.ResponseTimePost += from.ResponseTimePost;
  to.ResponseTimeHtml += from.ResponseTimeHtml;
  to.ResponseTimeBinary += from.ResponseTimeBinary;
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
