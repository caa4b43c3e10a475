#include "scenario/file_io.h"
#include "scenario/scenario.h"

namespace kestrun::scenario {

Result<HARex> ScenarioConfiguration(const std::string& name) {
  if (name.empty()) return Failure::usage("No scenario");
  auto text = readScenarioFile(name);
  if (!text) return text.error();
  HARex cfg;
  // Two spaces: the bracketed line joins "Wrong scenario " and the reason with one more.
  if (auto err = decode(text->view(), cfg)) return Failure::wrong("Wrong scenario  " + *err);
  return cfg;
}

}  // namespace kestrun::scenario
