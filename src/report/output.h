// Internal to src/report: not for use outside it.
// The formatted results of a run, shared by the console and PDF reports.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include "records/results.h"
#include "scenario/model.h"

namespace kestrun::report {

// Bytes read and written over all connections of the load, copied by the caller.
struct TrafficTotals {
  std::uint64_t read = 0;
  std::uint64_t write = 0;
};

// Every number is a plain decimal integer text; `elapsed` is in seconds.
struct ScenarioOutput {
  std::string title;
  std::string author;
  std::string organization;
  std::string vusers;
  std::string requests;
  std::string networkFailed;
  std::string success;
  std::string badFailed;
  std::string stepBad;
  std::string stepOk;
  std::string successrate;
  std::string readthroughput;
  std::string writethroughput;
  std::string scenarioTimeAvrg;
  std::string responseTimeAvrg;
  std::string responseTimeGetAvrg;
  std::string responseTimePostAvrg;
  std::string responseTimeHtmlAvrg;
  std::string responseTimeBinaryAvrg;
  double elapsed = 0;
  std::map<std::string, std::string> markers;  // marker name to its average, whole ms
};

// Sums and averages of all registered passes. Empty when no request was sent.
std::optional<ScenarioOutput> aggregate(const scenario::EX& ex, std::int64_t vusers,
                                        const records::RegistryData& results, TrafficTotals traffic,
                                        double elapsedSeconds);

// The console summary, byte for byte the same on every platform.
void printConsole(std::FILE* out, const ScenarioOutput& output);

}  // namespace kestrun::report
