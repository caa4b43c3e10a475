#include "scenario/json_reader.h"
#include "scenario/json_scan.h"
#include "scenario/scenario.h"

namespace kestrun::scenario {

std::optional<std::string> decode(std::string_view text, HARex& out) {
  // Nothing is filled from a text that is not well-formed.
  if (auto err = json::checkValid(text)) return err;
  return json::Reader(text).run(out);
}

}  // namespace kestrun::scenario
