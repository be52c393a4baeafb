/*
 * Loads cjson into a fresh Lua state from the program directory and checks one encoding and one
 * decoding.
 */
#include <gtest/gtest.h>

#include <lua.hpp>

#include <string>

TEST(LuaCjson, RequireFindsModuleBesideThePrograms)
{
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    // Lua replaces the ? with the module name, giving libKxcjson.so.
    const std::string script = "package.cpath = package.cpath .. ';" + std::string(TVX_BIN_DIR) +
                               "/libKx?.so'\n"
                               "local cjson = require('cjson')\n"
                               "return cjson.encode({answer = 42}), cjson.decode('[1,2,3]')[3]";
    ASSERT_EQ(luaL_dostring(L, script.c_str()), LUA_OK) << lua_tostring(L, -1);
    // The script's first result lies at -2, its second at -1.
    EXPECT_STREQ(lua_tostring(L, -2), "{\"answer\":42}");
    EXPECT_EQ(lua_tointeger(L, -1), 3);
    lua_close(L);
}
