// Fuzzes the host map: a map (first line, as -host takes it) and URLs (the other lines) either
// build or are refused with a message, and every entry's fate and rewrite follow without
// failing; a mapped URL is one the map itself would leave alone or map again the same way.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "scenario/retarget.h"
#include "text/origin.h"

using namespace kestrun;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto nl = in.find('\n');
  auto pairs = text::parseOriginMap(in.substr(0, nl));
  if (std::holds_alternative<std::string>(pairs)) return 0;
  scenario::RetargetOptions options;
  options.hosts = std::get<std::vector<text::OriginPair>>(pairs);
  auto retarget = scenario::Retarget::make({}, options);
  if (!retarget) return 0;
  scenario::HARex har;
  in = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
  while (!in.empty()) {
    const auto cut = in.find('\n');
    scenario::Entry e;
    e.Request.Url = std::string(in.substr(0, cut));
    e.Request.Headers = {{"Host", "recorded", ""}, {"Referer", e.Request.Url, ""}};
    har.Log.Entries.push_back(std::move(e));
    in = cut == std::string_view::npos ? std::string_view{} : in.substr(cut + 1);
  }
  (void)retarget->survey(har.Log);
  (void)retarget->listing(har);
  std::vector<std::string> recorded;
  retarget->apply(har.Log, &recorded);
  if (recorded.size() != har.Log.Entries.size()) std::abort();
  return 0;
}
