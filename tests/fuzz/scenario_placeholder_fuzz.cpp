// Fuzzes the body placeholders on any body and dictionary names. The output is built from the
// body and dictionary values only: a body without an at sign comes back as it is, and with
// every dictionary's value empty nothing can grow.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "scenario/scenario.h"

using namespace kestrun::scenario;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Dictionary names separated by 0xff, then 0xfe and the body.
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto split = in.find('\xfe');
  std::string_view names =
      split == std::string_view::npos ? std::string_view{} : in.substr(0, split);
  const std::string_view body = split == std::string_view::npos ? in : in.substr(split + 1);

  EX withValues, emptyValues, noValues;
  while (!names.empty()) {
    const auto cut = names.find('\xff');
    const std::string name(names.substr(0, cut));
    names = cut == std::string_view::npos ? std::string_view{} : names.substr(cut + 1);
    withValues.Dicts[name].Values = {"x", "@" + name, "a value, with \"quotes\" & more"};
    emptyValues.Dicts[name].Values = {""};
    noValues.Dicts[name];
  }

  const std::string expanded = ParseForDict(body, withValues);
  if (body.find('@') == std::string_view::npos && expanded != body) std::abort();
  if (ParseForDict(body, emptyValues).size() > body.size()) std::abort();
  if (ParseForDict(body, noValues).size() > body.size()) std::abort();
  return 0;
}
