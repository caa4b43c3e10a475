// A pass's tally added into its thread's recorder, and tallies and recorders added together.
#include "results/recorder.h"

#include <algorithm>

namespace kestrun::results {

void StepTally::add(const StepTally& other) {
  latency.add(other.latency);
  for (std::size_t i = 0; i < causeCount; ++i) causes[i] += other.causes[i];
  for (std::size_t i = 0; i < statusSlots; ++i) statuses[i] += other.statuses[i];
  http2 += other.http2;
}

CauseCounts StepTally::causeCounts() const {
  CauseCounts c;
  c.byCause = causes;
  // The slot number serves as the status key, and empty slots are left out.
  for (std::size_t i = 0; i < statusSlots; ++i)
    if (statuses[i] != 0) c.byStatus[static_cast<int>(i)] = statuses[i];
  return c;
}

Recorder::Recorder(std::size_t steps, std::vector<std::string> markers)
    : steps_(steps), markerNames_(std::move(markers)) {
  // unique removes only neighbouring duplicates, so the sort must come first.
  std::sort(markerNames_.begin(), markerNames_.end());
  markerNames_.erase(std::unique(markerNames_.begin(), markerNames_.end()), markerNames_.end());
  markers_.resize(markerNames_.size());
}

void Recorder::addPass(const ScenarioResult& pass) {
  std::int64_t passMicros = 0;
  for (const StepOutcome& o : pass.Steps.all()) {
    if (o.step >= steps_.size()) continue;
    StepTally& s = steps_[o.step];
    if (o.micros >= 0) {
      s.latency.record(o.micros);
      whole_.record(o.micros);
      passMicros += o.micros;
    }
    if (o.correctedMicros >= 0) corrected_.record(o.correctedMicros);
    if (o.http2) ++s.http2;
    if (o.byStatus)
      ++s.statuses[statusSlot(o.status)];
    else
      ++s.causes[static_cast<std::size_t>(o.cause)];
  }
  passes_.record(passMicros);
  if (series_) series_->addPass(pass.Steps);
  for (const auto& [name, nanos] : pass.Markers) {
    auto it = std::lower_bound(markerNames_.begin(), markerNames_.end(), name);
    if (it != markerNames_.end() && *it == name)
      markers_[static_cast<std::size_t>(it - markerNames_.begin())].record(nanos / 1000);
  }
}

void Recorder::add(const Recorder& other) {
  whole_.add(other.whole_);
  passes_.add(other.passes_);
  corrected_.add(other.corrected_);
  for (std::size_t i = 0; i < std::min(steps_.size(), other.steps_.size()); ++i)
    steps_[i].add(other.steps_[i]);
  for (std::size_t i = 0; i < other.markerNames_.size(); ++i) {
    auto it = std::lower_bound(markerNames_.begin(), markerNames_.end(), other.markerNames_[i]);
    if (it != markerNames_.end() && *it == other.markerNames_[i])
      markers_[static_cast<std::size_t>(it - markerNames_.begin())].add(other.markers_[i]);
  }
}

}  // namespace kestrun::results
