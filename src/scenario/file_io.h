// Whole-file reading and atomic replacement of the scenario file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrun::scenario {

// The file's whole content; an unreadable file (missing, no access, a directory) ends the
// process through cli::Fail with the path and the system's reason.
std::string readScenarioFile(const std::string& path);

// Replaces the file's content with text: a temporary file in the same folder, flushed to disk,
// given the original's permission bits, then renamed over it (through a symbolic link, the
// target is replaced). Returns the system's error text on failure; the original is then intact.
std::optional<std::string> replaceFile(const std::string& path, std::string_view text);

}  // namespace kestrun::scenario
