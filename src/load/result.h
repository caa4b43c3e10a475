// The result record of one pass of a virtual user.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace kestrun::load {

// Counters and nanosecond time sums of one pass. Written only by its own pass; read after
// the pass has been registered.
struct ScenarioResult {
  std::uint64_t Requests = 0;
  std::uint64_t Success = 0;        // status exactly 200, probe passed or absent
  std::uint64_t NetworkFailed = 0;  // sends that got no response
  std::uint64_t BadFailed = 0;      // any other status, probe passed or absent
  std::uint64_t StepOk = 0;
  std::uint64_t StepBad = 0;
  std::int64_t ResponseGet = 0;   // responses to requests without a body
  std::int64_t ResponsePut = 0;   // responses to requests with a body
  std::int64_t ResponseHtml = 0;  // recorded content type starting with "text/"
  std::int64_t ResponseBinary = 0;
  std::int64_t ResponseTime = 0;
  std::int64_t ResponseTimeGet = 0;
  std::int64_t ResponseTimePost = 0;
  std::int64_t ResponseTimeHtml = 0;
  std::int64_t ResponseTimeBinary = 0;
  // Marker name to the response time of the pass's last step carrying it.
  std::map<std::string, std::int64_t> Markers;
};

// Every counter and every time sum of the record, for code that treats them all alike (the
// fold of passes into totals). A field added to the record but not here fails the size check.
inline constexpr std::uint64_t ScenarioResult::*resultCounters[] = {
    &ScenarioResult::Requests,  &ScenarioResult::Success, &ScenarioResult::NetworkFailed,
    &ScenarioResult::BadFailed, &ScenarioResult::StepOk,  &ScenarioResult::StepBad,
};
inline constexpr std::int64_t ScenarioResult::*resultSums[] = {
    &ScenarioResult::ResponseGet,        &ScenarioResult::ResponsePut,
    &ScenarioResult::ResponseHtml,       &ScenarioResult::ResponseBinary,
    &ScenarioResult::ResponseTime,       &ScenarioResult::ResponseTimeGet,
    &ScenarioResult::ResponseTimePost,   &ScenarioResult::ResponseTimeHtml,
    &ScenarioResult::ResponseTimeBinary,
};
static_assert(sizeof(ScenarioResult) == sizeof(resultCounters) / sizeof(resultCounters[0]) * 8 +
                                            sizeof(resultSums) / sizeof(resultSums[0]) * 8 +
                                            sizeof(std::map<std::string, std::int64_t>),
              "every counter and sum of ScenarioResult must be listed above");

}  // namespace kestrun::load
