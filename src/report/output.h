// The formatted results of a run, shared by the console and PDF reports.
// Internal to src/report: not for use outside it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include "results/summary.h"
#include "scenario/model.h"

namespace kestrun::report {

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

// Sums and averages of the summary's passes over its elapsed time. Empty when no request
// was sent.
std::optional<ScenarioOutput> aggregate(const scenario::EX& ex, std::int64_t vusers,
                                        const results::Summary& summary);

// The console summary, byte for byte the same on every platform.
void printConsole(std::FILE* out, const ScenarioOutput& output);

}  // namespace kestrun::report
