// Scenario loading, template insertion and body placeholders.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "scenario/model.h"

namespace kestrun::scenario {

// Fills `out` from the JSON text by the scenario's JSON rules. Returns the reader's message
// on failure ("invalid character ...", "json: cannot unmarshal ...", ...), nothing on success.
std::optional<std::string> decode(std::string_view text, HARex& out);

// Reads and decodes the file named by the setting `scenario`; ends the process on failure.
HARex ScenarioConfiguration();

// Gives a plain HAR file (first key "log") the template `ex` section, rewriting it atomically.
void InsertEx(const std::string& name);

// Expands @name placeholders of a request body from the scenario's dictionaries.
std::string ParseForDict(std::string_view text, const EX& ex);

}  // namespace kestrun::scenario
