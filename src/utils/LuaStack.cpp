/*
 * Builds host-side text from a Lua error value: strings and numbers give their text, other types
 * only their type name.
 */
#include "utils/LuaStack.h"

std::string luaErrorText(lua_State* state, int index)
{
    const int type = lua_type(state, index);
    if (type == LUA_TSTRING || type == LUA_TNUMBER)
    {
        size_t length = 0;
        const char* text = lua_tolstring(state, index, &length);
        return std::string(text, length);
    }
    return std::string("(error object is a ") + lua_typename(state, type) + " value)";
}
