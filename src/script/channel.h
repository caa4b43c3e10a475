// The scripts' "channel" library: message channels between interpreter states.
// Internal to src/script: not for use outside it.
// The program runs a single state, so an operation that would have to wait for another state can
// never complete and raises an error instead of hanging.
#pragma once

struct lua_State;

namespace kestrun::script {

// Sets the global "channel" table (make, select) and the channels' metatable.
void openChannel(lua_State* L);

bool isChannel(lua_State* L, int index);

}  // namespace kestrun::script
