// Command-line parsing with the one-or-two-dash option syntax and the usage listing.
#pragma once

#include <string>
#include <vector>

#include "cli/settings.h"

namespace kestrun::cli {

struct ParseOutcome {
  bool ok = true;     // settings filled
  bool help = false;  // -h / -help asked for the listing
  std::string error;  // the error line when neither ok nor help
};

// Parses the arguments after the program name into `out` (which holds the defaults).
ParseOutcome parseArgs(const std::vector<std::string>& args, Settings& out);

// The usage listing for the given invocation name, line ends included.
std::string usageText(const std::string& program);

// Parses argv into `out`; on a bad line or a help request writes the error line and the
// listing to standard error and ends the process with status 2.
void parseCommandLine(int argc, char** argv, Settings& out);

// Debug mode runs one user once: no test time, no fade-in, no PDF.
void applyDebugOverrides(Settings& s);

}  // namespace kestrun::cli
