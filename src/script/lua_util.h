// Helpers for the C functions the program gives scripts.
// Internal to src/script: not for use outside it.
#pragma once

#include <exception>
#include <lua.hpp>
#include <string>

#include "script/script.h"

namespace kestrun::script {

// The state's random draws, kept in the registry under this key as a light userdata.
inline constexpr const char* randomDrawsKey = "kestrun.random";

inline const RandomDraws& randomDraws(lua_State* L) {
  lua_getfield(L, LUA_REGISTRYINDEX, randomDrawsKey);
  const auto* draws = static_cast<const RandomDraws*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return *draws;
}

// Runs a C function body and turns a C++ exception into a Lua error once the body's locals
// are gone (a C++ exception escaping into the interpreter would lose its message).
template <lua_CFunction F>
int guarded(lua_State* L) {
  std::string error;
  try {
    return F(L);
  } catch (const std::exception& e) {
    error = e.what();
  }
  return luaL_error(L, "%s", error.c_str());
}

}  // namespace kestrun::script
