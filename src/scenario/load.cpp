#include "cli/exits.h"
#include "cli/settings.h"
#include "scenario/file_io.h"
#include "scenario/scenario.h"

namespace kestrun::scenario {

HARex ScenarioConfiguration() {
  const std::string& name = cli::settings.scenario;
  if (name.empty()) cli::ExitUsage("No scenario");
  FileText text = readScenarioFile(name);
  HARex cfg;
  if (auto err = decode(text.view(), cfg)) cli::Exit("Wrong scenario ", *err);
  return cfg;
}

}  // namespace kestrun::scenario
