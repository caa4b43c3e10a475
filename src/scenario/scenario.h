// Scenario loading, template insertion and body placeholders.
// scenario is the recording as the program reads it: the HAR model with its `ex` section, its JSON
// decoding, template insertion, body placeholders, and where and how its entries are replayed (host
// maps, entry choice, think times, protocol).
// May use: base, text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "scenario/model.h"

namespace kestrun::scenario {

// Fills `out` from the JSON text by the scenario's JSON rules; a null member leaves its field
// as it was. Fails (wrong) with the reader's message ("invalid character ...", "json: cannot
// unmarshal ...", ...).
Result<void> decode(std::string_view text, HARex& out);

// Gives a plain HAR file (first key "log") the template `ex` section, rewriting it atomically,
// without loading it. Fails like loadScenario.
Result<void> InsertEx(const std::string& name);

// The text with the template `ex` section in front of the log when it is a plain HAR text;
// nothing when it is not.
Result<std::optional<std::string>> withTemplate(std::string_view text);

// Reads the scenario source once (a FIFO or a pipe such as /dev/stdin serves as well as a
// file), gives a plain HAR its template (written back only when the source is a regular
// file) and decodes it. Fails with the usage failure "No scenario" for an empty name,
// "Wrong scenario  <reason>" for a text that does not decode, the fatal "name: reason" for a
// source that cannot be read or "name: larger than 4 GiB", and with the system's reason when
// the rewrite fails.
// `onBytes` sees the source's bytes as read, before any rewrite (a checksum of the file).
Result<HARex> loadScenario(const std::string& name,
                           const std::function<void(std::string_view)>& onBytes = {});

// Expands @name placeholders of a request body from the scenario's dictionaries.
std::string ParseForDict(std::string_view text, const EX& ex);

// The whole seconds an entry's sleep waits, drawn from [low, high): low is sleep / 1.5 in
// 32-bit float, truncated, and high is low + sleep. Empty (0, 0) for a sleep below 1.
struct SleepRange {
  std::int64_t low = 0;
  std::int64_t high = 0;
};
SleepRange sleepRange(std::int64_t sleep);

}  // namespace kestrun::scenario
