// The text form of a script value, as the checks compare it and the http module sends it.
// Internal to src/script: not for use outside it.
// The function checks compare values by it, and the http module turns option keys and values into
// header and cookie texts with it.
#pragma once

#include <string>

struct lua_State;

namespace kestrun::script {

// Integral values in the signed 64-bit range as plain digits; other numbers as the shortest
// decimal that reads back as the same double ("NaN", "+Inf", "-Inf" for the special values).
std::string numberText(double d);

// The value at `index`. Never raises a Lua error and never converts the value in place, so
// it is safe on the keys of a table being walked with lua_next.
std::string textForm(lua_State* L, int index);

}  // namespace kestrun::script
