// A fresh script state per test, with no proxy from the environment and the test CA trusted
// the way the run layer trusts it (SSL_CERT_FILE).
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <lua.hpp>
#include <memory>
#include <string>

#include "script/script.h"
#include "script/text_form.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace kestrun::script {

inline void clearProxyEnvironment() {
  for (const char* v :
       {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
    unsetenv(v);
  }
  setenv("NO_PROXY", "*", 1);
}

class ScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test server's TLS side writes to clients that have already left (a refused
    // certificate); that must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    clearProxyEnvironment();
    testkit::trustTestCa();
    state = createScriptState(clientOptionsFromEnvironment());
  }

  lua_State* L() const { return state->L(); }

  void setGlobal(const char* name, const std::string& value) {
    lua_pushlstring(L(), value.data(), value.size());
    lua_setfield(L(), LUA_GLOBALSINDEX, name);
  }

  // Runs a chunk and gives its results in text form joined by "|", or "error: " and the
  // message.
  std::string eval(const std::string& code) {
    int top = lua_gettop(L());
    if (luaL_loadstring(L(), code.c_str()) || lua_pcall(L(), 0, LUA_MULTRET, 0)) {
      std::string e = "error: " + textForm(L(), -1);
      lua_settop(L(), top);
      return e;
    }
    std::string out;
    for (int i = top + 1; i <= lua_gettop(L()); ++i) {
      if (i > top + 1) out += "|";
      out += textForm(L(), i);
    }
    lua_settop(L(), top);
    return out;
  }

  std::unique_ptr<ScriptState> state;
  testkit::TempDir dir;
};

}  // namespace kestrun::script
