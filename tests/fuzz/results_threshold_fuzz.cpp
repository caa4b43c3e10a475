// Fuzzes the threshold parser: any list parses or is refused; what parses is judged against a
// summary, and its verdict line carries no control character.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "results/summary.h"
#include "results/thresholds.h"

using namespace kestrun::results;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto list = parseThresholds(text);
  if (!list) {
    for (char c : list.error().text)
      if (static_cast<unsigned char>(c) < 0x20) std::abort();
    return 0;
  }
  Summary s;
  s.totals.requests = 3;
  s.totals.stepBad = 1;
  for (int v : {100, 2000, 30000}) s.whole.record(v);
  MarkerRow m;
  for (const Threshold& t : *list) {
    m.name = t.marker;
    m.latency.record(500);
    s.markers = {m};
    const std::string line = verdictLine(evaluate(t, s));
    for (char c : line)
      if (static_cast<unsigned char>(c) < 0x20) std::abort();
  }
  return 0;
}
