// A C++ object held in a Lua userdata, safe against scripts that call its metamethods by hand.
// Internal to src/script: not for use outside it.
#pragma once

#include <lua.hpp>
#include <new>
#include <utility>

namespace kestrun::script {

// The metamethods reach the object only after checking the userdata's metatable, its size and
// a tag (debug.setmetatable can give any userdata any metatable), and a destroyed object stays
// marked: a second __gc is a no-op and any other use is a script error, never a double free.
template <class T, const char* Meta>
class Boxed {
 public:
  // Pushes a new userdata holding T built from args, with the metatable registered as Meta.
  template <class... A>
  static T& push(lua_State* L, A&&... args) {
    void* mem = lua_newuserdata(L, sizeof(Boxed));
    auto* box = new (mem) Boxed(std::forward<A>(args)...);
    luaL_getmetatable(L, Meta);
    lua_setmetatable(L, -2);
    return box->value_;
  }

  // The object at index, or nullptr when it is not one of these or already destroyed.
  static T* live(lua_State* L, int index) {
    Boxed* box = find(L, index);
    return box && box->alive_ ? &box->value_ : nullptr;
  }

  // The object at index; raises a script error when there is none alive.
  static T& check(lua_State* L, int index) {
    Boxed* box = find(L, index);
    if (!box) luaL_typerror(L, index, Meta);
    if (!box->alive_) luaL_error(L, "%s used after it was freed", Meta);
    return box->value_;
  }

  // Destroys the object at index once; later calls do nothing.
  static void destroy(lua_State* L, int index) {
    Boxed* box = find(L, index);
    if (!box || !box->alive_) return;
    box->alive_ = false;
    box->value_.~T();
  }

  // A __gc for objects that need nothing but their destructor.
  static int gc(lua_State* L) {
    destroy(L, 1);
    return 0;
  }

 private:
  template <class... A>
  explicit Boxed(A&&... args) : value_(std::forward<A>(args)...) {}
  ~Boxed() {}  // never run: the value's lifetime is ended by destroy()

  static Boxed* find(lua_State* L, int index) {
    if (lua_type(L, index) != LUA_TUSERDATA || lua_objlen(L, index) != sizeof(Boxed)) {
      return nullptr;
    }
    if (!lua_getmetatable(L, index)) return nullptr;
    luaL_getmetatable(L, Meta);
    const bool same = lua_rawequal(L, -1, -2);
    lua_pop(L, 2);
    auto* box = static_cast<Boxed*>(lua_touserdata(L, index));
    return same && box->tag_ == &typeTag ? box : nullptr;
  }

  static inline const char typeTag = 0;
  const void* tag_ = &typeTag;
  bool alive_ = true;
  union {
    T value_;
  };
};

}  // namespace kestrun::script
