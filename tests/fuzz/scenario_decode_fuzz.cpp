// Fuzzes the scenario decoder: any text either decodes or comes back with a message, never a
// crash, a hang or an exception; a text that decoded decodes again to the same entries.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "scenario/scenario.h"

using namespace kestrun::scenario;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  HARex first;
  const auto decoded = decode(text, first);
  if (!decoded) {
    if (decoded.error().text.empty()) std::abort();  // a failure always says why
    return 0;
  }
  HARex second;
  if (!decode(text, second)) std::abort();
  if (first.Log.Entries.size() != second.Log.Entries.size()) std::abort();
  // Every body a pass could send goes through the placeholders.
  for (const auto& entry : first.Log.Entries)
    (void)ParseForDict(entry.Request.PostData.Text, first.Ex);
  return 0;
}
