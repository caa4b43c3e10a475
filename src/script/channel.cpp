// The channel library's channels, their buffers and the operations scripts call.
#include "script/channel.h"

#include <cstddef>
#include <deque>
#include <lua.hpp>
#include <string_view>
#include <vector>

#include "script/boxed.h"
#include "script/lua_util.h"

namespace kestrun::script {
namespace {

constexpr char channelMeta[] = "channel";

// Values stay referenced from the registry while they wait in the buffer.
struct Channel {
  std::deque<int> refs;
  // At the default of 0, canSend is false even on an empty queue (0 < 0), so a send raises an
  // error.
  std::size_t capacity = 0;
  bool closed = false;
};

using ChannelBox = Boxed<Channel, channelMeta>;

Channel* check(lua_State* L, int index) {
  return &ChannelBox::check(L, index);
}

bool canSend(const Channel& c) {
  return !c.closed && c.refs.size() < c.capacity;
}
// A closed channel is ready even when empty, because receiveInto then answers false and nil
// without waiting.
bool canReceive(const Channel& c) {
  return !c.refs.empty() || c.closed;
}

void push(lua_State* L, Channel& c, int valueIndex) {
  // luaL_ref pops what it stores, so a copy goes in and the caller's slot stays. A nil becomes
  // LUA_REFNIL, which reads back as nil and needs no release.
  lua_pushvalue(L, valueIndex);
  c.refs.push_back(luaL_ref(L, LUA_REGISTRYINDEX));
}

// Pushes ok and the value: true and the oldest value, or false and nil once closed and empty.
int receiveInto(lua_State* L, Channel& c) {
  if (c.refs.empty()) {
    lua_pushboolean(L, 0);
    lua_pushnil(L);
    return 2;
  }
  int ref = c.refs.front();
  c.refs.pop_front();
  lua_pushboolean(L, 1);
  // The value must be on the stack before its reference is released, or nothing would keep it from
  // the collector.
  lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
  luaL_unref(L, LUA_REGISTRYINDEX, ref);
  return 2;
}

int make(lua_State* L) {
  lua_Integer size = luaL_optinteger(L, 1, 0);
  if (size < 0) return luaL_argerror(L, 1, "negative buffer size");
  ChannelBox::push(L).capacity = static_cast<std::size_t>(size);
  return 1;
}

int send(lua_State* L) {
  Channel* c = check(L, 1);
  luaL_checkany(L, 2);
  // Tested before canSend, which is false for closed and full alike, so that the error names the
  // right cause.
  if (c->closed) return luaL_error(L, "send on closed channel");
  if (!canSend(*c)) return luaL_error(L, "channel send would wait forever (buffer full)");
  push(L, *c, 2);
  return 0;
}

int receive(lua_State* L) {
  Channel* c = check(L, 1);
  if (!canReceive(*c)) return luaL_error(L, "channel receive would wait forever (empty)");
  return receiveInto(L, *c);
}

int close(lua_State* L) {
  Channel* c = check(L, 1);
  if (c->closed) return luaL_error(L, "close of closed channel");
  c->closed = true;
  return 0;
}

int gc(lua_State* L) {
  // live rather than check makes a repeated call do nothing. The references go first, since the
  // deque's destructor knows nothing of the registry.
  if (Channel* c = ChannelBox::live(L, 1)) {
    for (int ref : c->refs) luaL_unref(L, LUA_REGISTRYINDEX, ref);
    ChannelBox::destroy(L, 1);
  }
  return 0;
}

int toString(lua_State* L) {
  check(L, 1);
  lua_pushfstring(L, "channel: %p", lua_touserdata(L, 1));
  return 1;
}

Channel* toChannel(lua_State* L, int index) {
  if (index < 0 && index > LUA_REGISTRYINDEX) index = lua_gettop(L) + index + 1;
  return ChannelBox::live(L, index);
}

// select({"|<-", ch [, handler]}, {"<-|", ch, value [, handler]}, {"default" [, handler]}):
// picks one ready case at random, else the default case. Returns the case's position and,
// for a receive, the value and whether it came from the buffer (false once closed). A case
// with a handler calls it instead (with ok and value for a receive) and returns its results.
int select(lua_State* L) {
  int n = lua_gettop(L);
  std::vector<int> ready;
  int defaultCase = 0;
  for (int i = 1; i <= n; ++i) {
    luaL_checktype(L, i, LUA_TTABLE);
    lua_rawgeti(L, i, 1);
    // The view stays readable after the pop because the case table still holds the string. A kind
    // that is not a string becomes "" and is refused below.
    std::string_view kind = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "";
    lua_pop(L, 1);
    if (kind == "default") {
      if (defaultCase) return luaL_error(L, "select: more than one default case");
      defaultCase = i;
      continue;
    }
    if (kind != "|<-" && kind != "<-|") {
      return luaL_error(L, "select: case %d: unknown operation (use |<-, <-| or default)", i);
    }
    lua_rawgeti(L, i, 2);
    Channel* c = toChannel(L, -1);
    lua_pop(L, 1);
    if (!c) return luaL_error(L, "select: case %d: not a channel", i);
    if (kind == "<-|" && c->closed) return luaL_error(L, "send on closed channel");
    if (kind == "|<-" ? canReceive(*c) : canSend(*c)) ready.push_back(i);
  }
  int chosen = 0;
  if (!ready.empty()) {
    chosen = ready[static_cast<std::size_t>(randomDraws(L).below(ready.size()))];
  } else if (defaultCase) {
    chosen = defaultCase;
  } else {
    return luaL_error(L, "select would wait forever (no case is ready)");
  }
  lua_rawgeti(L, chosen, 1);
  bool isDefault = std::string_view(lua_tostring(L, -1)) == "default";
  bool isReceive = std::string_view(lua_tostring(L, -1)) == "|<-";
  lua_pop(L, 1);
  // Results are stacked above base: the position at base+1 and, for a receive, the value at base+2
  // and ok at base+3. With two cases, base is 2 and these are slots 3, 4 and 5.
  int base = lua_gettop(L);
  lua_pushinteger(L, chosen);
  int handlerAt = 2;
  if (!isDefault) {
    lua_rawgeti(L, chosen, 2);
    Channel* c = toChannel(L, -1);
    lua_pop(L, 1);
    if (isReceive) {
      receiveInto(L, *c);  // ok, value
      lua_insert(L, -2);   // value, ok
      handlerAt = 3;
    } else {
      lua_rawgeti(L, chosen, 3);
      push(L, *c, lua_gettop(L));
      lua_pop(L, 1);
      handlerAt = 4;
    }
  }
  int results = lua_gettop(L) - base;
  lua_rawgeti(L, chosen, handlerAt);
  if (!lua_isfunction(L, -1)) {
    lua_pop(L, 1);
    return results;
  }
  int args = 0;
  if (isReceive) {
    lua_pushvalue(L, base + 3);
    lua_pushvalue(L, base + 2);
    args = 2;
  }
  lua_call(L, args, LUA_MULTRET);
  // Counts the handler's own results, which lie on top. With base 2, three slots for a receive and
  // two values returned, the top is 7 and 7 - 2 - 3 = 2.
  return lua_gettop(L) - base - results;
}

}  // namespace

void openChannel(lua_State* L) {
  static const luaL_Reg methods[] = {
      {"send", guarded<send>}, {"receive", receive}, {"close", close}, {nullptr, nullptr}};
  static const luaL_Reg lib[] = {
      {"make", guarded<make>}, {"select", guarded<select>}, {nullptr, nullptr}};
  luaL_newmetatable(L, channelMeta);
  lua_newtable(L);
  luaL_register(L, nullptr, methods);
  lua_setfield(L, -2, "__index");
  lua_pushcfunction(L, gc);
  lua_setfield(L, -2, "__gc");
  lua_pushcfunction(L, toString);
  lua_setfield(L, -2, "__tostring");
  lua_pushliteral(L, "channel");  // getmetatable gives this text, not the table
  lua_setfield(L, -2, "__metatable");
  lua_pop(L, 1);
  // Leaves the library table on the stack, hence the pop that follows.
  luaL_register(L, "channel", lib);
  lua_pop(L, 1);
}

bool isChannel(lua_State* L, int index) {
  return toChannel(L, index) != nullptr;
}

}  // namespace kestrun::script
