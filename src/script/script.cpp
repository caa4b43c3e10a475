// The Lua state with its libraries and math.random, the script runner and its checks.
#include "script/script.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <lua.hpp>

#include "script/channel.h"
#include "script/http_module.h"
#include "script/lua_util.h"
#include "script/text_form.h"
#include "text/quote.h"

namespace kestrun::script {
namespace {

// The registry keeps the original debug.traceback, so a script that replaces the global debug
// table does not change the error reports.
constexpr const char* tracebackKey = "kestrun.traceback";

// Uniform integer in [min, max]; min <= max.
std::int64_t drawBetween(const RandomDraws& draws, std::int64_t min, std::int64_t max) {
  // Counted in unsigned arithmetic because max - min can exceed the signed range. For -2 and 3 the
  // span is 6, the draw is 0 to 5 and the result -2 to 3.
  const std::uint64_t span = static_cast<std::uint64_t>(max) - static_cast<std::uint64_t>(min) + 1;
  return min + static_cast<std::int64_t>(draws.below(span));
}

// math.random as Lua 5.1 defines it, on the process-wide source.
int random(lua_State* L) {
  const RandomDraws& draws = randomDraws(L);
  switch (lua_gettop(L)) {
    case 0:
      // Divides a draw below 2^53 by 2^53. A double holds both exactly, so the result can be 0 but
      // never reaches 1.
      lua_pushnumber(
          L, static_cast<lua_Number>(draws.below(std::uint64_t{1} << 53)) / 9007199254740992.0);
      return 1;
    case 1: {
      lua_Integer u = luaL_checkinteger(L, 1);
      luaL_argcheck(L, 1 <= u, 1, "interval is empty");
      lua_pushnumber(L, static_cast<lua_Number>(drawBetween(draws, 1, u)));
      return 1;
    }
    case 2: {
      lua_Integer l = luaL_checkinteger(L, 1);
      lua_Integer u = luaL_checkinteger(L, 2);
      // drawBetween needs this order; an empty interval would give it a wrong span.
      luaL_argcheck(L, l <= u, 2, "interval is empty");
      lua_pushnumber(L, static_cast<lua_Number>(drawBetween(draws, l, u)));
      return 1;
    }
    default:
      return luaL_error(L, "wrong number of arguments");
  }
}

// Reseeds the source the load then uses for think times and placeholders too.
int randomseed(lua_State* L) {
  double d = luaL_checknumber(L, 1);
  std::int64_t seed = 0;
  // Converting a double outside the int64 range is undefined, so large values are clamped first:
  // 1e19 gives INT64_MAX. NaN and the infinities leave the seed 0, and a fraction is cut, 2.9 to
  // 2.
  if (std::isfinite(d)) {
    if (d >= 9223372036854775807.0) {
      seed = INT64_MAX;
    } else if (d <= -9223372036854775808.0) {
      seed = INT64_MIN;
    } else {
      seed = static_cast<std::int64_t>(d);
    }
  }
  randomDraws(L).seed(static_cast<std::uint64_t>(seed));
  return 0;
}

// Turns the error object into a text: a string or number as it is, else its __tostring, else
// a line naming its type.
void errorToText(lua_State* L) {
  int type = lua_type(L, 1);
  if (type == LUA_TSTRING || type == LUA_TNUMBER) {
    lua_settop(L, 1);
    return;
  }
  // luaL_callmeta pushes a result only if the metamethod exists. A result that is not a string
  // leads to the type line, and the final lua_settop drops the leftover.
  if (luaL_callmeta(L, 1, "__tostring") && lua_type(L, -1) == LUA_TSTRING) {
    lua_replace(L, 1);
  } else {
    lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
    lua_replace(L, 1);
  }
  lua_settop(L, 1);
}

// Message handler for a script's top-level code, whose outcome carries no stack traceback.
int plainMessage(lua_State* L) {
  errorToText(L);
  return 1;
}

int messageWithTraceback(lua_State* L) {
  errorToText(L);
  lua_getfield(L, LUA_REGISTRYINDEX, tracebackKey);
  if (!lua_isfunction(L, -1)) {
    lua_pop(L, 1);
    return 1;
  }
  lua_pushvalue(L, 1);
  // Level 1 would be this handler itself; level 2 starts the trace at the function that raised the
  // error.
  lua_pushinteger(L, 2);
  lua_call(L, 2, 1);
  return 1;
}

// Looks the global up inside the protected call, so that a _G with a failing __index is
// caught like any other error.
int callGlobal(lua_State* L) {
  int nargs = lua_gettop(L) - 1;
  lua_pushvalue(L, 1);
  lua_gettable(L, LUA_GLOBALSINDEX);
  lua_replace(L, 1);
  lua_call(L, nargs, 1);
  return 1;
}

// Reads the error object on top of the stack without popping it, so the caller must remove it
// afterwards. The fixed texts serve when that object is not a string.
std::string statusText(lua_State* L, int status) {
  if (status > 0 && lua_type(L, -1) == LUA_TSTRING) return textForm(L, -1);
  if (status == LUA_ERRMEM) return "not enough memory";
  if (status == LUA_ERRERR) return "error in error handling";
  return "unknown error";
}

void printLine(std::FILE* out, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), out);
  std::fputc('\n', out);
  // Flushed at once, so that the line naming a script or function is out before that code runs.
  std::fflush(out);
}

}  // namespace

ScriptState::ScriptState(ClientOptions options, RandomDraws draws)
    : http_(std::make_unique<HttpClient>(std::move(options))), random_(draws), L_(luaL_newstate()) {
  if (!L_) throw std::bad_alloc();
  luaL_openlibs(L_);
  // The registry holds the address of a member, and the http module that of *http_, so this object
  // must stay where it is while the state lives.
  lua_pushlightuserdata(L_, &random_);
  lua_setfield(L_, LUA_REGISTRYINDEX, randomDrawsKey);
  lua_getfield(L_, LUA_GLOBALSINDEX, "debug");
  lua_getfield(L_, -1, "traceback");
  lua_setfield(L_, LUA_REGISTRYINDEX, tracebackKey);
  lua_pop(L_, 1);
  lua_getfield(L_, LUA_GLOBALSINDEX, "math");
  lua_pushcfunction(L_, random);
  lua_setfield(L_, -2, "random");
  lua_pushcfunction(L_, randomseed);
  lua_setfield(L_, -2, "randomseed");
  lua_pop(L_, 1);
  openChannel(L_);
  registerHttpModule(L_, *http_);
}

ScriptState::~ScriptState() {
  // Runs before the members are destroyed, so finalizers called by lua_close still find the client
  // and the random draws.
  if (L_) lua_close(L_);
}

std::unique_ptr<ScriptState> createScriptState(ClientOptions options, RandomDraws random) {
  return std::make_unique<ScriptState>(std::move(options), random);
}

CallOutcome DoFuncLuaRet(lua_State* L, std::string_view name,
                         const std::vector<std::string>& args) {
  // Room for the handler, callGlobal, the name and the arguments, with one slot to spare.
  if (!lua_checkstack(L, static_cast<int>(args.size()) + 4)) {
    lua_pushnil(L);
    return {false, "too many arguments"};
  }
  int handler = lua_gettop(L) + 1;
  lua_pushcfunction(L, messageWithTraceback);
  lua_pushcfunction(L, callGlobal);
  lua_pushlstring(L, name.data(), name.size());
  for (const auto& a : args) lua_pushlstring(L, a.data(), a.size());
  // The name counts as an argument of callGlobal, hence the extra one: two script arguments make
  // three here.
  int status = lua_pcall(L, static_cast<int>(args.size()) + 1, 1, handler);
  lua_remove(L, handler);
  if (status == 0) return {};
  CallOutcome failed{false, statusText(L, status)};
  // The error text was copied above, so its object can give way to nil; the caller finds one value
  // in both cases.
  lua_pop(L, 1);
  lua_pushnil(L);
  return failed;
}

LuaOutcome DoLua(lua_State* L, const scenario::LuaInfo& info, std::FILE* out) {
  LuaOutcome outcome;
  if (!info.Run) return outcome;
  // The scenario's text is shown with its control bytes escaped, as everywhere on the
  // console.
  printLine(out, text::escapeControls(info.File) + " ::");
  struct stat st;
  // Only a missing path ends here. Another stat failure goes on to luaL_loadfile, which reports
  // its own error.
  if (::stat(info.File.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    outcome.status = LuaStatus::noFile;
    outcome.file = info.File;
    return outcome;
  }

  const int top = lua_gettop(L);
  lua_pushcfunction(L, plainMessage);
  int status = luaL_loadfile(L, info.File.c_str());
  // The handler sits at top + 1, right below the loaded chunk. An error from loading itself does
  // not pass through it.
  if (status == 0) status = lua_pcall(L, 0, 0, top + 1);
  if (status != 0) {
    outcome.status = LuaStatus::loadFailed;
    outcome.file = info.File;
    outcome.error = statusText(L, status);
    // The line must name the script, which a raised error object does not.
    if (outcome.error.find(info.File) == std::string::npos) {
      outcome.error = info.File + ": " + outcome.error;
    }
    lua_settop(L, top);
    return outcome;
  }
  lua_settop(L, top);

  for (const auto& [name, check] : info.Functions) {
    if (!check.Run) continue;
    std::string line = "   $ " + text::escapeControls(name) + " [";
    for (std::size_t i = 0; i < check.Args.size(); ++i) {
      if (i) line += ' ';
      line += text::escapeControls(check.Args[i]);
    }
    printLine(out, line + "]");
    CallOutcome call = DoFuncLuaRet(L, name, check.Args);
    // The text must be taken before lua_settop removes the value. Results are compared as text, so
    // a returned 3 matches an expected "3".
    std::string result = call.ok && !check.Result.empty() ? textForm(L, -1) : std::string();
    lua_settop(L, top);
    if (!call.ok) {
      outcome.status = LuaStatus::callFailed;
      outcome.error = std::move(call.error);
      return outcome;
    }
    // An empty expected result means that the call merely has to succeed; no Ok line is printed
    // then.
    if (check.Result.empty()) continue;
    if (result != check.Result) {
      outcome.status = LuaStatus::wrongResult;
      outcome.result = std::move(result);
      outcome.expected = check.Result;
      return outcome;
    }
    printLine(out, "           : Ok");
  }
  return outcome;
}

}  // namespace kestrun::script
