// Shared inputs for the report tests.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "report/output.h"
#include "results/build.h"
#include "results/pass.h"
#include "support/read_only_dir.h"

namespace kestrun::testkit {

// The passes folded as the registry folds them, in the summary the report reads; the traffic
// and the elapsed time as given.
inline results::Summary summaryOf(const std::vector<results::ScenarioResult>& passes,
                                  double elapsedSeconds = 1, std::uint64_t bytesRead = 0,
                                  std::uint64_t bytesWritten = 0) {
  results::RegistryData data;
  for (const auto& p : passes) results::addPass(data, p);
  return results::buildSummary({.registry = data,
                                .bytesRead = bytesRead,
                                .bytesWritten = bytesWritten,
                                .elapsedSeconds = elapsedSeconds});
}

// Everything written to a FILE*, as text.
class Captured {
 public:
  Captured() : f_(std::tmpfile()) {}
  ~Captured() { std::fclose(f_); }
  std::FILE* file() const { return f_; }
  std::string text() const {
    std::fflush(f_);
    std::string s;
    std::rewind(f_);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f_)) > 0;) s.append(buf, n);
    return s;
  }

 private:
  std::FILE* f_;
};

// A filled-in output with distinct values in every field.
inline report::ScenarioOutput sampleOutput() {
  report::ScenarioOutput o;
  o.title = "Shop smoke test";
  o.author = "Jane Doe";
  o.organization = "ACME";
  o.vusers = "5";
  o.requests = "1234";
  o.networkFailed = "7";
  o.success = "1200";
  o.badFailed = "27";
  o.stepBad = "34";
  o.stepOk = "1200";
  o.successrate = "98";
  o.readthroughput = "1048576";
  o.writethroughput = "65536";
  o.scenarioTimeAvrg = "812";
  o.responseTimeAvrg = "45";
  o.responseTimeGetAvrg = "40";
  o.responseTimePostAvrg = "61";
  o.responseTimeHtmlAvrg = "52";
  o.responseTimeBinaryAvrg = "12";
  o.elapsed = 7.5;
  return o;
}

}  // namespace kestrun::testkit
