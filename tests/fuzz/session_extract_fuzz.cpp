// Fuzzes the extract rules: a rule (from, regex and JSON pointer, the first three lines) is
// compiled or refused with a message, and a compiled one runs on the rest as a response's body,
// header and URL without failing.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "session/session.h"

using namespace kestrun;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view field[3];
  for (auto& f : field) {
    const auto cut = in.find('\n');
    f = in.substr(0, cut);
    in = cut == std::string_view::npos ? std::string_view{} : in.substr(cut + 1);
  }
  scenario::HARex har;
  scenario::Entry e;
  e.Request.Url = "http://h/a";
  scenario::ExtractRule rule;
  rule.Name = "v";
  rule.From = field[0];
  rule.Regex = field[1];
  rule.Json = field[2];
  e.Extract = {rule};
  har.Log.Entries = {e};
  auto plan = session::makeSessionPlan(har);
  if (!plan) return 0;
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Set-Cookie", std::string(in.substr(0, 64)) + "; Path=/"},
      {std::string(field[0].substr(field[0].find(':') + 1)), std::string(in)}};
  for (const auto& rules : plan->rules)
    for (const session::Rule& r : rules) {
      if (r.xpath) continue;  // the XPath checks have fuzz targets of their own
      (void)session::extractValue(r, {in, headers, in});
    }
  return 0;
}
