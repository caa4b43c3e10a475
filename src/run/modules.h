// The scripts and the PDF report as modules of their own, opened when a run first needs them.
// Internal to src/run: not for use outside it.
#pragma once

#include "base/result.h"

namespace kestrun::run {

// The entry point `symbol` of the module `file`, looked for beside the executable (the build
// tree) and then where the installation puts modules (../lib/kestrun/modules from a bin
// folder). The module is opened once with its libraries bound at once, kept to itself, and
// never closed. The failure's text is one line naming the file and the loader's reason
// ("cannot load FILE: REASON").
Result<void*> moduleEntry(const char* file, const char* symbol);

}  // namespace kestrun::run
