// The scripts as the run sees them.
// script runs the scenario's intro and outro scripts in Lua, with the scripts' own http module and
// channel library. The scripts live in a module of their own, with Lua, libcurl and the libraries
// libcurl needs, which the run opens only when a scenario runs a script: a run without scripts
// never maps those libraries.
// May use: base, scenario, text.
#pragma once

#include <cstdio>

#include "scenario/model.h"
#include "script/script.h"

namespace kestrun::script {

// The script state of a run: the intro's globals are there for the outro.
class Scripts {
 public:
  virtual ~Scripts() = default;
  // DoLua in this state.
  virtual LuaOutcome run(const scenario::LuaInfo& info, std::FILE* out) = 0;
};

inline constexpr const char* scriptsModuleFile = "kestrun-scripts.so";
// The entry point. Its name carries the version of this interface, so that a module built
// against another one is refused by name instead of being called wrongly.
inline constexpr const char* scriptsEntry = "kestrun_scripts_v1";
// Makes the state, its "http" client set from the environment (clientOptionsFromEnvironment),
// drawing from `random`.
using MakeScripts = Scripts*(RandomDraws random);

}  // namespace kestrun::script
