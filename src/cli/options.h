// Command-line parsing with the one-or-two-dash option syntax and the usage listing.
// cli turns the command line into the settings every phase of the run reads: the options, their
// values' checks, the processor count.
// May use: base, results, text.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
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

// Parses argv into `out`. A bad line is a command-line failure with its error line; a help
// request one without a line (both show the listing).
Result<void> parseCommandLine(int argc, char** argv, Settings& out);

// Debug mode runs one user once: no test time, no fade-in, no PDF.
void applyDebugOverrides(Settings& s);

}  // namespace kestrun::cli
