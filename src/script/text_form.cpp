// Script values' text forms: numbers in their shortest exact form, others by kind and address.
#include "script/text_form.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <lua.hpp>

#include "script/channel.h"

namespace kestrun::script {

std::string numberText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // 2^63 itself is out of range; every double below it converts exactly.
  if (d == std::floor(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
    // Whole numbers carry no decimal point, so 3.0 gives "3"; negative zero becomes "0".
    return std::to_string(static_cast<std::int64_t>(d));
  }
  char buf[64];
  // Without a precision, to_chars writes the shortest digits that read back the same. The exponent
  // then picks the notation: 0.5 is 5e-01 and comes out as "0.5", while 1234567.5 stays
  // "1.2345675e+06".
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string text(buf, sci.ptr);
  auto e = text.find('e');
  int exponent = std::atoi(text.c_str() + e + 1);
  if (exponent >= -4 && exponent <= 5) {
    auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    return std::string(buf, fixed.ptr);
  }
  return text;
}

namespace {
std::string addressText(const char* kind, const void* p) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s: %p", kind, p);
  return buf;
}
}  // namespace

std::string textForm(lua_State* L, int index) {
  switch (lua_type(L, index)) {
    case LUA_TSTRING: {
      std::size_t len = 0;
      const char* s = lua_tolstring(L, index, &len);
      return std::string(s, len);
    }
    case LUA_TNUMBER:
      return numberText(lua_tonumber(L, index));
    case LUA_TBOOLEAN:
      return lua_toboolean(L, index) ? "true" : "false";
    case LUA_TNIL:
    case LUA_TNONE:
      return "nil";
    case LUA_TTABLE:
      return addressText("table", lua_topointer(L, index));
    case LUA_TFUNCTION:
      return addressText("function", lua_topointer(L, index));
    case LUA_TTHREAD:
      return addressText("thread", lua_topointer(L, index));
    case LUA_TUSERDATA:
      return addressText(isChannel(L, index) ? "channel" : "userdata", lua_touserdata(L, index));
    case LUA_TLIGHTUSERDATA:
      return addressText("userdata", lua_touserdata(L, index));
  }
  return "nil";
}

}  // namespace kestrun::script
