/*
 * Runs target configuration scripts in a Lua state of its own and hands their results back as C++
 * strings. The constructor prepares libraries, output and search paths; init then runs the
 * built-in module text and keeps the table it returns in the registry. The process and get methods
 * fetch a function from that table, push arguments and go through protectedCall, so init must
 * succeed first. Failures leave a message in mLastError and return false, while a LuaStackGuard in
 * each of these methods is relied on to drop what is left on the stack.
 */
#include "torvex/targets/LuaTargetConf.h"

#include "torvex/targets/ChipDef.h"
#include "torvex/targets/TargetConfModuleText.h"
#include "utils/HomeDirectory.h"
#include "utils/LuaSearchPath.h"
#include "utils/LuaStack.h"

#include <lua.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <sstream>
#include <utility>

// Lua reports errors by longjmp, which skips C++ destructors. So nothing below calls a Lua function that
// can raise an error while a C++ object with a destructor is alive in the same frame, except the memory
// errors of the interpreter itself.

namespace {

// Pushes the reason why `chipJson` is no usable chip definition; false (nothing pushed) when it is one.
bool pushChipRefusal(lua_State* state, const char* chipJson, size_t length) noexcept
{
    // The reason is pushed rather than raised here, so that the string and the ChipDef are
    // destroyed before the caller jumps out with lua_error. Exceptions are caught because they
    // must not pass through Lua's C frames.
    std::string refusal;
    try
    {
        ChipDef chip;
        if (chip.set("", std::string(chipJson, length)))
            return false;
        refusal = "Unable to construct chip from JSON definition. " + chip.getLastError();
    }
    catch (const std::exception& error)
    {
        refusal = std::string("Unable to construct chip from JSON definition. ") + error.what();
    }
    lua_pushlstring(state, refusal.data(), refusal.size());
    return true;
}

// getDefaultGlobals(loaderId, mode, chipJson): no loader has default globals; the call refuses a chip
// JSON that does not make a chip definition.
int getDefaultGlobals(lua_State* state)
{
    if (lua_gettop(state) != 3)
        return luaL_error(state, "Expecting three arguments.");
    // The first two arguments are checked for their type alone; their values play no part in the
    // result.
    luaL_checkstring(state, 1);
    luaL_optnumber(state, 2, 0);
    size_t length = 0;
    const char* chipJson = luaL_checklstring(state, 3, &length);
    // A script names the same chip for each of its configurations: a text once accepted by this state is
    // not read again (a chip of thousands of sectors takes a millisecond to read).
    luaL_getsubtable(state, LUA_REGISTRYINDEX, "tvx.acceptedChipDefinitions");
    // The full JSON text is the key, so any change in it leads to a new check. The raw lookup
    // replaces the key on the stack with the value found, or nil.
    lua_pushvalue(state, 3);
    if (lua_rawget(state, -2) == LUA_TNIL)
    {
        // Removes the nil so that the table is on top again, where the store below expects it.
        lua_pop(state, 1);
        if (pushChipRefusal(state, chipJson, length))
            return lua_error(state);
        // Reached by accepted texts alone; a refused one is not remembered and is read and refused
        // again next time.
        lua_pushvalue(state, 3);
        lua_pushboolean(state, 1);
        lua_rawset(state, -3);
    }
    // The result is the text "{}", an empty JSON object, not a Lua table.
    lua_pushliteral(state, "{}");
    return 1;
}

// Lua's print, on standard error: what a target file prints is no output of the program that reads it.
int printToStandardError(lua_State* state)
{
    const int count = lua_gettop(state);
    for (int i = 1; i <= count; ++i)
    {
        size_t length = 0;
        // Converts as Lua's own print does, including `__tostring`, and pushes the result. That
        // string is popped after writing, so the stack does not grow with the number of arguments.
        const char* text = luaL_tolstring(state, i, &length);
        if (i > 1)
            std::fputc('\t', stderr);
        // Written by length, so text with zero bytes inside comes out whole.
        std::fwrite(text, 1, length, stderr);
        lua_pop(state, 1);
    }
    std::fputc('\n', stderr);
    std::fflush(stderr);
    return 0;
}

// io.write writes to the default output file: standard error from the start.
int defaultOutputToStandardError(lua_State* state)
{
    // Does what io.output(io.stderr) does in a script. The call can raise an error, so the
    // constructor runs this function through lua_pcall.
    lua_getglobal(state, "io");
    lua_getfield(state, -1, "output");
    lua_getfield(state, -2, "stderr");
    lua_call(state, 1, 0);
    return 0;
}

void setSearchPath(lua_State* state, const char* field, const std::string& appended)
{
    lua_getglobal(state, "package");
    lua_getfield(state, -1, field);
    // The old path is copied into a C++ string before the pop, after which Lua may free its own
    // text. A field that is not a string counts as empty.
    std::string searchPath = withoutRelativeSearchEntries(lua_isstring(state, -1) ? lua_tostring(state, -1) : "");
    lua_pop(state, 1);
    // Lua tries entries in order, so the absolute ones already present come before those added
    // here. The caller supplies the leading ";".
    searchPath += appended;
    lua_pushlstring(state, searchPath.data(), searchPath.size());
    lua_setfield(state, -2, field);
    lua_pop(state, 1);
}

} // namespace

LuaTargetConf::LuaTargetConf(const std::vector<boost::filesystem::path>& targetDirectories,
                             const boost::filesystem::path& moduleDirectory)
    : mState(luaL_newstate()), mModuleRef(LUA_NOREF)
{
    // The module reference starts as LUA_NOREF, which luaL_unref ignores, so the first init can
    // release it like any later one.
    exposeLuaApiToModules();
    if (!mState)
        throw std::bad_alloc();
    luaL_openlibs(mState);
    lua_register(mState, "print", printToStandardError);
    lua_pushcfunction(mState, defaultOutputToStandardError);
    // A failed redirection is not fatal. Its error message is popped to leave the stack as it was.
    if (lua_pcall(mState, 0, 0, 0) != LUA_OK)
        lua_pop(mState, 1);

    // Without a known home directory the global stays unset, and scripts read nil.
    if (const auto home = findHomeDirectory(); home && !home->empty())
    {
        const std::string userTvxPath = (*home / "tvx").string();
        lua_pushlstring(mState, userTvxPath.data(), userTvxPath.size());
        lua_setglobal(mState, "_userTvxPath");
    }

    lua_register(mState, "getDefaultGlobals", getDefaultGlobals);

    // Lua puts the module name in place of "?", so require "Foo" looks for libKxFoo.so in the
    // module directory.
    setSearchPath(mState, "cpath", ";" + moduleDirectory.string() + "/libKx?.so");

    std::string targetEntries;
    for (const auto& directory : targetDirectories)
    {
        // An empty directory would turn into "/?.lua" and search the root of the file system. The
        // others are searched in the order given.
        if (!directory.empty())
            targetEntries += ";" + directory.string() + "/?.lua";
    }
    setSearchPath(mState, "path", targetEntries);
}

LuaTargetConf::~LuaTargetConf()
{
    lua_close(mState);
}

int LuaTargetConf::stackDepth() const
{
    return lua_gettop(mState);
}

void LuaTargetConf::setLimits(std::size_t maxMemoryBytes, std::size_t maxInstructions)
{
    // The budget installed here is started and ended around the runs in init and protectedCall.
    mBudget.install(mState, maxMemoryBytes, maxInstructions);
}

bool LuaTargetConf::fail(std::string message)
{
    mLastError = std::move(message);
    return false;
}

bool LuaTargetConf::init()
{
    LuaStackGuard guard(mState);
    // Releases the module of an earlier init. Setting LUA_NOREF means that if this init fails,
    // later calls report "Module not found." instead of using the old module.
    luaL_unref(mState, LUA_REGISTRYINDEX, mModuleRef);
    mModuleRef = LUA_NOREF;

    // Stored as plain text, so there is no decoding step that could fail.
    const auto* moduleText = reinterpret_cast<const char*>(kTargetConfModuleText);
    // Mode "t" accepts source text and refuses precompiled chunks. The "=" makes Lua show the
    // chunk name as it stands in its messages.
    if (luaL_loadbufferx(mState, moduleText, kTargetConfModuleTextSize, "=TargetConfModule", "t") != LUA_OK)
        return fail("Lua syntax error: " + luaErrorText(mState, -1));
    mBudget.startCall();
    const int status = lua_pcall(mState, 0, 1, 0);
    mBudget.endCall();
    if (status != LUA_OK)
        return fail("Lua execution error: " + luaErrorText(mState, -1));
    if (!lua_istable(mState, -1))
        return fail("Script did not return a module table as expected");
    // Pops the table and stores it in the registry, which keeps it from being collected.
    mModuleRef = luaL_ref(mState, LUA_REGISTRYINDEX);
    return true;
}

bool LuaTargetConf::pushModuleFunction(const char* name, const std::string& missingMessage)
{
    // On success just the function is left on the stack, ready for its arguments; on failure
    // nothing is.
    lua_rawgeti(mState, LUA_REGISTRYINDEX, mModuleRef);
    if (!lua_istable(mState, -1))
    {
        lua_pop(mState, 1);
        return fail("Module not found.");
    }
    lua_getfield(mState, -1, name);
    // Takes the module table out from under the function, since lua_pcall expects function and
    // arguments without other values between them.
    lua_remove(mState, -2);
    if (!lua_isfunction(mState, -1))
    {
        lua_pop(mState, 1);
        return fail(missingMessage);
    }
    return true;
}

bool LuaTargetConf::protectedCall(int argumentCount, int resultCount)
{
    // Expects the function and its arguments on top of the stack. The budget is ended right after
    // the call whether it succeeded or not. On success the results replace them; on failure the
    // error message stays on top until the caller's guard takes effect.
    mBudget.startCall();
    const int status = lua_pcall(mState, argumentCount, resultCount, 0);
    mBudget.endCall();
    if (status == LUA_OK)
        return true;
    return fail(luaErrorText(mState, -1));
}

bool LuaTargetConf::processConfigFiles(const std::vector<std::string>& moduleNames)
{
    LuaStackGuard guard(mState);
    if (!pushModuleFunction("loadConfigFiles", "Function (loadConfigFiles) not found."))
        return false;
    // Builds a Lua array counted from 1, so names "a" and "b" arrive as {"a", "b"}. The raw store
    // pops the name and runs no metamethod, so it raises no script error while C++ objects are
    // alive.
    lua_createtable(mState, static_cast<int>(moduleNames.size()), 0);
    lua_Integer index = 1;
    for (const auto& name : moduleNames)
    {
        lua_pushlstring(mState, name.data(), name.size());
        lua_rawseti(mState, -2, index++);
    }
    return protectedCall(1, 0);
}

bool LuaTargetConf::processConfigScript(const std::string& script)
{
    LuaStackGuard guard(mState);
    if (!pushModuleFunction("loadConfigScript", "Function (loadConfigScript) not found."))
        return false;
    // Passed by length as a single string argument; no result is asked for.
    lua_pushlstring(mState, script.data(), script.size());
    return protectedCall(1, 0);
}

bool LuaTargetConf::processConfigFunction(const std::string& functionName,
                                          const std::map<std::string, std::string>& arguments)
{
    LuaStackGuard guard(mState);
    if (!pushModuleFunction("callConfigFunction", "Function (callConfigFunction) not found."))
        return false;
    lua_pushlstring(mState, functionName.data(), functionName.size());
    // The map becomes one table of string keys and values, the second argument after the function
    // name. The raw store pops key and value and leaves the table on top for the next round.
    lua_createtable(mState, 0, static_cast<int>(arguments.size()));
    for (const auto& [key, value] : arguments)
    {
        lua_pushlstring(mState, key.data(), key.size());
        lua_pushlstring(mState, value.data(), value.size());
        lua_rawset(mState, -3);
    }
    return protectedCall(2, 0);
}

bool LuaTargetConf::getJsonStringVector(const std::string& getter, std::vector<std::string>& out)
{
    LuaStackGuard guard(mState);
    if (!pushModuleFunction(getter.c_str(), "Function '" + getter + "' not found."))
        return false;
    if (!protectedCall(0, 1))
        return false;
    if (!lua_istable(mState, -1))
        return fail("Expecting table.");

    // Collected apart from `out`, so a bad element halfway leaves the caller's vector as it was.
    std::vector<std::string> texts;
    // The raw length and raw reads bypass metamethods, so no script code runs outside the
    // protected call.
    const lua_Unsigned count = lua_rawlen(mState, -1);
    for (lua_Unsigned i = 1; i <= count; ++i)
    {
        const int type = lua_rawgeti(mState, -1, static_cast<lua_Integer>(i));
        // Numbers are accepted and turned into text. The conversion changes the copy on the stack,
        // not the table's element.
        if (type != LUA_TSTRING && type != LUA_TNUMBER)
            return fail("Called getter " + getter + " but did not get a string vector.");
        size_t length = 0;
        const char* text = lua_tolstring(mState, -1, &length);
        // Copied before the pop, because the pointer is good only while Lua still holds the
        // string.
        texts.emplace_back(text, length);
        lua_pop(mState, 1);
    }
    // Appends to what `out` already holds instead of replacing it, unlike getJsonString.
    out.insert(out.end(), std::make_move_iterator(texts.begin()), std::make_move_iterator(texts.end()));
    return true;
}

bool LuaTargetConf::getJsonString(const std::string& getter, const std::string& key, std::string& out)
{
    LuaStackGuard guard(mState);
    if (!pushModuleFunction(getter.c_str(), "Function '" + getter + "' not found."))
        return false;
    // The key is the getter's one argument, and one result is asked for; a getter that returns
    // nothing yields nil and is refused below.
    lua_pushlstring(mState, key.data(), key.size());
    if (!protectedCall(1, 1))
        return false;
    const int type = lua_type(mState, -1);
    if (type != LUA_TSTRING && type != LUA_TNUMBER)
        return fail("Called getter " + getter + " for key " + key + " but did not get a string.");
    size_t length = 0;
    const char* text = lua_tolstring(mState, -1, &length);
    // Replaces `out`, and only once the result has proved usable. The length keeps zero bytes
    // inside the text.
    out.assign(text, length);
    return true;
}
