// The scenario file read, decoded and, for a file without one, given the `ex` template.
#include "base/replace_file.h"
#include "scenario/file_io.h"
#include "scenario/scenario.h"

namespace kestrun::scenario {
namespace {

Result<HARex> decodeScenario(std::string_view text) {
  HARex cfg;
  // Two spaces: the bracketed line joins "Wrong scenario " and the reason with one more.
  if (auto decoded = decode(text, cfg); !decoded)
    return Failure::wrong("Wrong scenario  " + decoded.error().text);
  return cfg;
}

}  // namespace

Result<HARex> loadScenario(const std::string& name,
                           const std::function<void(std::string_view)>& onBytes) {
  if (name.empty()) return Failure::usage("No scenario");
  auto file = readScenarioFile(name);
  if (!file) return file.error();
  if (onBytes) onBytes(file->view());
  if (!file->whole()) return decodeScenario(file->view());
  auto rewritten = withTemplate(file->view());
  if (!rewritten) return rewritten.error();
  if (!*rewritten) return decodeScenario(file->view());
  // Only a regular file can take the template back; a pipe's text gets it in memory alone.
  if (file->regular()) {
    if (auto replaced = replaceFile(name, **rewritten); !replaced) return replaced.error();
  }
  return decodeScenario(**rewritten);
}

}  // namespace kestrun::scenario
