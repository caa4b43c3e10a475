// script_bench: a script sending keep-alive GETs with http.get in a loop, one after another,
// as an intro script would. Prints one line in client_bench's form.
//   script_bench URL [requests=10000]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <lua.hpp>
#include <string>

#include "script/script.h"

// Puts the URL and the count into one script state as globals, times a fixed Lua loop there and
// prints the three numbers the loop returns. The exit status is 2 for bad arguments, 1 when the
// script fails or a request counts as an error, and 0 otherwise.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: script_bench URL [requests]\n");
    return 2;
  }
  const std::string url = argv[1];
  const long requests = argc > 2 ? std::atol(argv[2]) : 10000;
  // atol gives 0 for text that is not a number, so such a count ends here too.
  if (requests < 1) return 2;

  auto state = kestrun::script::createScriptState(kestrun::script::clientOptionsFromEnvironment());
  lua_State* L = state->L();
  lua_pushstring(L, url.c_str());
  lua_setglobal(L, "url");
  lua_pushnumber(L, static_cast<lua_Number>(requests));
  lua_setglobal(L, "requests");
  const char* loop =
      "local http = require('http')\n"
      "local ok, errors, bytes = 0, 0, 0\n"
      "for i = 1, requests do\n"
      "  local r = http.get(url)\n"
      "  if r and r.status_code == 200 then ok = ok + 1 bytes = bytes + r.body_size\n"
      "  else errors = errors + 1 end\n"
      "end\n"
      "return ok, errors, bytes";
  const auto started = std::chrono::steady_clock::now();
  if (luaL_dostring(L, loop) != 0) {
    std::fprintf(stderr, "script_bench: %s\n", lua_tostring(L, -1));
    return 1;
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The results lie on the stack in return order, so the last one, bytes, is at -1 and ok at -3.
  const long ok = static_cast<long>(lua_tonumber(L, -3));
  const long errors = static_cast<long>(lua_tonumber(L, -2));
  const long bytes = static_cast<long>(lua_tonumber(L, -1));
  std::printf("requests %ld errors %ld seconds %.3f rate %.0f body_bytes %ld\n", ok, errors,
              elapsed, ok / elapsed, bytes);
  return errors == 0 ? 0 : 1;
}
