// The summary of a run from what the load left.
// It is made from the registry's totals and series, the recorders' histograms and causes, and the
// run's settings and times. Every output of a run (the console report, the PDF, the JSON and the
// other files) is made from it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "results/pass.h"
#include "results/recorder.h"
#include "results/summary.h"

namespace kestrun::results {

struct StepInfo {
  std::string method;
  std::string url;
  std::string marker;
  std::int64_t recordedStatus = 0;
  // The extract rules that set the variables the step's request uses.
  std::vector<std::string> rules{};
};

struct SummaryInputs {
  std::string version{};
  RunSettings settings{};
  std::vector<StepInfo> steps{};  // in scenario order, as the recorder counts them
  const RegistryData& registry;
  // The load threads' recorders added up. Without them (no output but the console report
  // and the PDF was asked for) the summary holds the registry's figures alone: no step rows,
  // no histograms.
  const Recorder* recorded = nullptr;
  std::uint64_t bytesRead = 0;
  std::uint64_t bytesWritten = 0;
  double elapsedSeconds = 0;
  std::int64_t startUnixMs = 0;
  std::int64_t endUnixMs = 0;
  std::int64_t startSteadyNs = 0;  // the load's start on the clock of the registry's end times
  bool interrupted = false;
  const TimeSeries* timeline = nullptr;  // the results per interval, when recorded
  std::vector<std::string> http1Origins{};
};

Summary buildSummary(const SummaryInputs& in);

}  // namespace kestrun::results
