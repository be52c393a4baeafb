// setLuaDirs is process-wide, so these checks run in a program of their own.
#include "emu/EmuScript.h"

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>
#include <lua.hpp>

#include <fstream>

class EmuScriptTestAccess
{
public:
    static lua_State* state(EmuScript& script) { return script.luaState; }
};

namespace {

std::string packageField(EmuScript& script, const char* field)
{
    lua_State* L = EmuScriptTestAccess::state(script);
    lua_getglobal(L, "package");
    lua_getfield(L, -1, field);
    std::string text = lua_tostring(L, -1);
    lua_pop(L, 2);
    return text;
}

bool endsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

TEST(EmuScriptLuaDirs, LaterLoadsSearchTheGivenDirectories)
{
    namespace fs = boost::filesystem;
    auto before = EmuScript::instance();
    ASSERT_TRUE(before->load("return {}"));
    EXPECT_TRUE(endsWith(packageField(*before, "cpath"), ";/libKx?.so")) << packageField(*before, "cpath");

    const fs::path dir = fs::temp_directory_path() / fs::unique_path("tvx-emu-lua-%%%%%%%%");
    fs::create_directories(dir / "lua");
    std::ofstream(dir / "lua" / "tvx_probe_module.lua") << "return { answer = 42 }\n";
    EmuScript::setLuaDirs(dir / "lua", dir / "bin");

    // A state made earlier keeps its paths; the next load takes the new ones.
    EXPECT_FALSE(endsWith(packageField(*before, "path"), (dir / "lua").string() + "/?.lua"));
    auto after = EmuScript::instance();
    ASSERT_TRUE(after->load("return {}"));
    EXPECT_TRUE(endsWith(packageField(*after, "path"), ";" + (dir / "lua").string() + "/?.lua"));
    EXPECT_TRUE(endsWith(packageField(*after, "cpath"), ";" + (dir / "bin").string() + "/libKx?.so"));

    // A module there loads through the runtime's own require (the sandbox itself offers none).
    lua_State* L = EmuScriptTestAccess::state(*after);
    lua_getglobal(L, "require");
    lua_pushstring(L, "tvx_probe_module");
    ASSERT_EQ(lua_pcall(L, 1, 1, 0), LUA_OK) << lua_tostring(L, -1);
    lua_getfield(L, -1, "answer");
    EXPECT_EQ(lua_tointeger(L, -1), 42);
    lua_pop(L, 2);
    fs::remove_all(dir);
}
