/*
 * Builds the restricted global table that a profile runs against, and redirects string method
 * calls to the same restricted set while a StringMethodsSwap object lives. The swap takes its
 * subset from the environment's "string" field, so the environment has to be built first.
 */
#include "security/seccfg_gen/ProfileSandbox.h"

#include <lua.hpp>

#include <cstring>

namespace {

const char* const kBaseFunctions[] = {"assert", "error",  "ipairs", "next",     "pairs", "pcall",
                                      "select", "tonumber", "tostring", "type", "xpcall"};
const char* const kStringFunctions[] = {"byte", "char", "format", "len", "lower", "rep", "reverse", "sub", "upper"};
const char* const kCopiedLibraries[] = {"table", "math", "utf8"};

// table.move walks any index range the caller names in C, where the instruction hook cannot stop it.
const char* const kWithheld[] = {"move"};

// Only string keys are examined, because lua_tostring would convert a numeric key in place and
// confuse lua_next.
bool withheld(lua_State* state, int key)
{
    if (lua_type(state, key) != LUA_TSTRING)
        return false;
    for (const char* name : kWithheld)
        if (std::strcmp(lua_tostring(state, key), name) == 0)
            return true;
    return false;
}

// Copies the functions and values of the library table at the top into a new table, left on the top.
void copyLibrary(lua_State* state)
{
    lua_newtable(state);
    lua_pushnil(state);
    while (lua_next(state, -3) != 0)
    {
        if (withheld(state, -2))
        {
            // Pops the value only; lua_next needs the key to find the next pair.
            lua_pop(state, 1);
            continue;
        }
        // Duplicates the key below the value, so that lua_rawset consumes the duplicate and the
        // original key stays for lua_next.
        lua_pushvalue(state, -2);
        lua_insert(state, -2);
        lua_rawset(state, -4);
    }
    // Drops the source library from under the copy, so the copy takes its place.
    lua_remove(state, -2);
}

} // namespace

int pushProfileEnvironment(lua_State* state)
{
    lua_newtable(state); // the environment
    const int environment = lua_gettop(state);

    lua_pushglobaltable(state);
    for (const char* name : kBaseFunctions)
    {
        lua_getfield(state, -1, name);
        lua_setfield(state, environment, name);
    }
    lua_getfield(state, -1, "_VERSION");
    lua_setfield(state, environment, "_VERSION");

    for (const char* name : kCopiedLibraries)
    {
        lua_getfield(state, -1, name);
        copyLibrary(state);
        lua_setfield(state, environment, name);
    }

    lua_getfield(state, -1, "string");
    lua_newtable(state);
    for (const char* name : kStringFunctions)
    {
        lua_getfield(state, -2, name);
        lua_setfield(state, -2, name);
    }
    lua_setfield(state, environment, "string");
    lua_pop(state, 2); // string library, global table
    return 1;
}

StringMethodsSwap::StringMethodsSwap(lua_State* state, int environment) : mState(state), mOriginalRef(LUA_NOREF)
{
    // All strings share one metatable, so any string leads to it. Engine code running in the same
    // interpreter sees the subset too until the swap ends.
    lua_pushliteral(state, "");
    if (!lua_getmetatable(state, -1))
    {
        lua_pop(state, 1);
        return;
    }
    lua_getfield(state, -1, "__index");
    mOriginalRef = luaL_ref(state, LUA_REGISTRYINDEX);
    lua_getfield(state, environment, "string");
    lua_setfield(state, -2, "__index");
    lua_pop(state, 2); // metatable, ""
}

StringMethodsSwap::~StringMethodsSwap()
{
    // LUA_NOREF means that the constructor found no metatable and changed nothing.
    if (mOriginalRef == LUA_NOREF)
        return;
    lua_pushliteral(mState, "");
    if (lua_getmetatable(mState, -1))
    {
        lua_rawgeti(mState, LUA_REGISTRYINDEX, mOriginalRef);
        lua_setfield(mState, -2, "__index");
        lua_pop(mState, 1);
    }
    lua_pop(mState, 1);
    luaL_unref(mState, LUA_REGISTRYINDEX, mOriginalRef);
}
