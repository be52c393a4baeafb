#pragma once

#include <lua.hpp>

#include <string>

// Restores the value stack to its depth at construction, whatever path an operation leaves by.
class LuaStackGuard
{
public:
    explicit LuaStackGuard(lua_State* state) : mState(state), mTop(lua_gettop(state)) {}
    LuaStackGuard(const LuaStackGuard&) = delete;
    LuaStackGuard& operator=(const LuaStackGuard&) = delete;
    ~LuaStackGuard() { lua_settop(mState, mTop); }

private:
    lua_State* mState;
    int mTop;
};

// The string field `name` of the table at index `table`, bytes and all; empty when it is not a string.
// lua_getfield may run a metamethod: use it on tables the host built, or inside a protected call.
inline std::string luaStringField(lua_State* state, int table, const char* name)
{
    std::string text;
    if (lua_getfield(state, table, name) == LUA_TSTRING)
    {
        size_t length = 0;
        const char* bytes = lua_tolstring(state, -1, &length);
        text.assign(bytes, length);
    }
    lua_pop(state, 1);
    return text;
}

// The text of the error value at `index`; converting anything but a string or number could run Lua code
// (a __tostring metamethod) unprotected.
std::string luaErrorText(lua_State* state, int index);
