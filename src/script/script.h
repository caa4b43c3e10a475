// Intro and outro scripts: the interpreter state, the runner with its function checks.
// The interpreter state comes with its libraries, the runner of a script description with its
// function checks, and the protected call of one global function. Nothing here ends the process:
// outcomes come back as values for the run layer to report.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "scenario/model.h"
#include "script/http_client.h"

struct lua_State;

namespace kestrun::script {

// What math.random, math.randomseed and channel.select draw from: the process-wide random
// source, handed in so that a state made inside the scripts' module draws from the program's
// one source (which the load's think times and placeholders use too).
struct RandomDraws {
  std::uint64_t (*below)(std::uint64_t n);  // uniform in [0, n); n > 0
  void (*seed)(std::uint64_t seed);
};

// The state `L` with every standard library, the "channel" library, math.random drawing from
// `random`, and the "http" module ready for require. Closing it (the destructor) also removes
// the temporary files scripts opened with io.tmpfile.
class ScriptState {
 public:
  ScriptState(ClientOptions options, RandomDraws random);
  ~ScriptState();
  ScriptState(const ScriptState&) = delete;
  ScriptState& operator=(const ScriptState&) = delete;

  lua_State* L() const { return L_; }

 private:
  std::unique_ptr<HttpClient> http_;
  RandomDraws random_;
  lua_State* L_ = nullptr;
};

std::unique_ptr<ScriptState> createScriptState(ClientOptions options, RandomDraws random);
// A state drawing from this program's random source (base/random.h).
std::unique_ptr<ScriptState> createScriptState(ClientOptions options);

// The message that goes before a failing check's error text.
inline constexpr std::string_view checkErrorMessage = "           = ERROR";

enum class LuaStatus {
  ok,           // the script ran and every check passed, or it is not to run
  noFile,       // nothing at the path: report "No Lua file found:" and `file`
  loadFailed,   // the file could not be loaded or its top-level code raised an error:
                // `error` is one line naming the file
  callFailed,   // a check's function raised `error` (message and stack traceback)
  wrongResult,  // a check's result `result` differs from `expected`
};

struct LuaOutcome {
  LuaStatus status = LuaStatus::ok;
  std::string file;
  std::string error;
  std::string result;
  std::string expected;
};

// Runs one script description in `L`, printing its lines to `out`. Returns at the first
// failure, which the caller reports.
LuaOutcome DoLua(lua_State* L, const scenario::LuaInfo& info, std::FILE* out);

struct CallOutcome {
  bool ok = true;
  std::string error;  // message and stack traceback
};

// Calls the global `name` with `args` as strings, protected, for exactly one result. Leaves
// one value on the stack: the result, or nil when the call failed.
CallOutcome DoFuncLuaRet(lua_State* L, std::string_view name, const std::vector<std::string>& args);

}  // namespace kestrun::script
