// A scenario decoded: checked as JSON first, then read into the model.
#include "scenario/json_reader.h"
#include "scenario/json_scan.h"
#include "scenario/scenario.h"

namespace kestrun::scenario {

Result<void> decode(std::string_view text, HARex& out) {
  // Nothing is filled from a text that is not well-formed.
  if (auto valid = json::checkValid(text); !valid) return valid.error();
  if (auto err = json::Reader(text).run(out)) return Failure::wrong(std::move(*err));
  return {};
}

}  // namespace kestrun::scenario
