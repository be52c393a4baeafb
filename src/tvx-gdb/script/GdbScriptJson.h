#pragma once

#include <boost/json/value.hpp>

#include <cstddef>
#include <string>

struct lua_State;

// Lua values to JSON for gdb.emit and JSON documents of the server to Lua values.

// Converts the value at `index` (depth 0 for the emitted value); false with `error` set.
bool luaToJson(lua_State* state, int index, int depth, boost::json::value& out, std::string& error);
// Pushes the Lua value of `value`; null members of objects are left out, null elements leave holes.
void jsonToLua(lua_State* state, const boost::json::value& value);
