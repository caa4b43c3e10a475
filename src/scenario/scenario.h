// Scenario loading, template insertion and body placeholders.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "scenario/model.h"

namespace kestrun::scenario {

// Fills `out` from the JSON text by the scenario's JSON rules. Returns the reader's message
// on failure ("invalid character ...", "json: cannot unmarshal ...", ...), nothing on success.
std::optional<std::string> decode(std::string_view text, HARex& out);

// Reads and decodes the scenario file `name`. Fails with the usage failure "No scenario" for
// an empty name, "Wrong scenario  <reason>" for a file that does not decode, and the fatal
// "name: reason" for one that cannot be read.
Result<HARex> ScenarioConfiguration(const std::string& name);

// Gives a plain HAR file (first key "log") the template `ex` section, rewriting it atomically.
// Fails like ScenarioConfiguration, or with the system's reason when the rewrite fails.
Result<void> InsertEx(const std::string& name);

// The text with the template `ex` section in front of the log when it is a plain HAR text;
// nothing when it is not.
Result<std::optional<std::string>> withTemplate(std::string_view text);

// What start-up calls: InsertEx and ScenarioConfiguration with the source read once, so a
// FIFO or a pipe (/dev/stdin) serves as well as a file. A plain HAR gets its template in
// memory; it is written back only when the source is a regular file. Fails like those two,
// and with the fatal "name: larger than 4 GiB" for a source over that size.
Result<HARex> loadScenario(const std::string& name);

// Expands @name placeholders of a request body from the scenario's dictionaries.
std::string ParseForDict(std::string_view text, const EX& ex);

}  // namespace kestrun::scenario
