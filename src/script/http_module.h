// The scripts' "http" module: registered for require("http"), on the given client.
// Internal to src/script: not for use outside it.
#pragma once

struct lua_State;

namespace kestrun::script {

class HttpClient;

// Puts the module's loader into package.preload; the client must outlive the state.
void registerHttpModule(lua_State* L, HttpClient& client);

}  // namespace kestrun::script
