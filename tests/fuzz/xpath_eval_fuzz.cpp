// Input: an expression, a line feed, then the HTML body.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "xpath/xpath.h"

// Evaluates an arbitrary expression against an arbitrary body and aborts if a result carries both
// an error and a value; input without a line feed is skipped.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return 0;
  std::string_view expr = in.substr(0, nl);
  std::string_view body = in.substr(nl + 1);
  kestrun::xpath::CheckResult r = kestrun::xpath::GetByXpath(body, expr);
  if (r.error && !r.value.empty()) std::abort();
  return 0;
}
