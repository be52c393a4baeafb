#include "torvex/impl/FormLogicRunner.h"

#include "utils/Base64.h"
#include "utils/LuaBudget.h"
#include "utils/LuaSearchPath.h"
#include "utils/LuaStack.h"

#include <boost/format.hpp>

#include <lua.hpp>

#include <exception>
#include <utility>

// Lua reports errors by longjmp, which skips C++ destructors: no Lua call below that can raise runs
// unprotected while a C++ object with a destructor lives in its frame, except the interpreter's own memory
// errors during set-up.

namespace {

// The trusted part of the form logic, run outside the sandbox. Given the JSON module, the sandbox's
// environment, Lua's pcall and the user's function, it returns the execution function: decode the
// input text into the global `input`, run the user's function, encode what it returns.
const char* const kWrapper = R"lua(
local cjson, env, pcall, user = ...
local error, tostring = error, tostring
local decode, encode = cjson.decode, cjson.encode
return function(text)
    local decoded_ok, decoded = pcall(decode, text)
    if not decoded_ok then
        error("Failed to decode JSON input: " .. tostring(decoded), 0)
    end
    env.input = decoded
    local run_ok, result = pcall(user)
    if not run_ok then
        error("User script error: " .. tostring(result), 0)
    end
    local encoded_ok, encoded = pcall(encode, result)
    if not encoded_ok then
        return "JSON encoding failed: " .. tostring(encoded)
    end
    return encoded
end
)lua";

// What a form script may call, beside the libraries copied below. The budget outlasts pcall and xpcall: once
// it ran out, every later instruction raises again.
const char* const kAllowedBaseFunctions[] = {
    "assert", "error", "ipairs", "next", "pairs", "pcall", "select", "tonumber", "tostring", "type", "xpcall",
};
const char* const kCopiedLibraries[] = {"string", "table", "math", "utf8"};

// Pushes a new table holding the fields of the table at `index`.
void pushShallowCopy(lua_State* state, int index)
{
    index = lua_absindex(state, index);
    lua_newtable(state);
    lua_pushnil(state);
    while (lua_next(state, index) != 0)
    {
        lua_pushvalue(state, -2);
        lua_insert(state, -2);
        lua_settable(state, -4);
    }
}

} // namespace

FormLogicRunner::FormLogicRunner(std::string programDirectory) : programDirectory(std::move(programDirectory)) {}

FormLogicRunner::~FormLogicRunner()
{
    closeState();
}

void FormLogicRunner::closeState()
{
    if (luaState)
    {
        // The budget lets go of the state before it closes.
        budget.endCall();
        lua_close(luaState);
    }
    luaState = nullptr;
    functionRef = -2;
    loaded = false;
}

bool FormLogicRunner::fail(std::string reason)
{
    lastErrorText = std::move(reason);
    closeState();
    return false;
}

bool FormLogicRunner::protectedCall(int arguments, int results)
{
    budget.startCall();
    const int status = lua_pcall(luaState, arguments, results, 0);
    // A budget that ran out raised in the call: the status tells it.
    budget.endCall();
    return status == LUA_OK;
}

bool FormLogicRunner::extendCPath()
{
    if (programDirectory.empty())
        return true;
    lua_getglobal(luaState, "package");
    if (!lua_istable(luaState, -1))
    {
        lua_pop(luaState, 1);
        lastErrorText = "Failed to access package table";
        return false;
    }
    lua_getfield(luaState, -1, "cpath");
    std::string cpath = withoutRelativeSearchEntries(lua_type(luaState, -1) == LUA_TSTRING ? lua_tostring(luaState, -1) : "");
    lua_pop(luaState, 1);
    cpath += (boost::format(";%1%/%2%") % programDirectory % "libKx?.so").str();
    lua_pushlstring(luaState, cpath.data(), cpath.size());
    lua_setfield(luaState, -2, "cpath");
    lua_pop(luaState, 1);
    return true;
}

// Builds the sandbox's environment and leaves it on the stack above the private cjson module:
// [cjson, env].
bool FormLogicRunner::buildSandbox()
{
    lua_State* L = luaState;
    lua_getglobal(L, "require");
    lua_pushliteral(L, "cjson");
    if (!protectedCall(1, 1) || !lua_istable(L, -1))
        return fail("Script compilation error: " + luaErrorText(L, -1));

    // string.dump turns functions into bytecode; it goes from the library itself, which the string
    // metatable's __index also reaches.
    lua_getglobal(L, "string");
    lua_pushnil(L);
    lua_setfield(L, -2, "dump");
    lua_pop(L, 1);

    lua_newtable(L); // env
    lua_pushglobaltable(L);
    for (const char* name : kAllowedBaseFunctions)
    {
        lua_getfield(L, -1, name);
        lua_setfield(L, -3, name);
    }
    for (const char* name : kCopiedLibraries)
    {
        lua_getfield(L, -1, name);
        pushShallowCopy(L, -1);
        lua_setfield(L, -4, name);
        lua_pop(L, 1);
    }
    lua_pop(L, 1); // global table

    // The script's cjson is an instance of its own with only its coders: the configuration calls (nesting
    // depths among them) would reach the wrapper's instance and let C recursion run past the stack.
    lua_getfield(L, -2, "new");
    if (!lua_isfunction(L, -1))
        return fail("Script compilation error: cjson.new is missing");
    if (!protectedCall(0, 1) || !lua_istable(L, -1))
        return fail("Script compilation error: " + luaErrorText(L, -1));
    lua_newtable(L);
    for (const char* name : {"encode", "decode", "null"})
    {
        lua_getfield(L, -2, name);
        lua_setfield(L, -2, name);
    }
    lua_setfield(L, -3, "cjson");
    lua_pop(L, 1); // the script's instance
    return true;
}

bool FormLogicRunner::loadScript(const std::string& script64)
{
    closeState();

    std::string script;
    if (!decodeBase64(script64, script))
        return fail("Base64 decode error: the text holds no Base64 data");

    exposeLuaApiToModules();
    luaState = luaL_newstate();
    if (!luaState)
        return fail("Failed to create Lua state");
    luaL_openlibs(luaState);
    budget.install(luaState, kMaxMemoryBytes, kMaxInstructions);
    if (!extendCPath())
        return fail(lastErrorText);

    try
    {
        lua_State* L = luaState;
        if (!buildSandbox())
            return false;
        // [cjson, env]
        lua_getglobal(L, "pcall");
        budget.startCall();
        const int scriptLoaded = luaL_loadbufferx(L, script.data(), script.size(), "=form logic", "t");
        budget.endCall();
        if (scriptLoaded != LUA_OK)
            return fail("Script load error: " + luaErrorText(L, -1));
        lua_pushvalue(L, -3);
        if (!lua_setupvalue(L, -2, 1)) // the chunk's _ENV
            lua_pop(L, 1);
        // [cjson, env, pcall, user]
        if (luaL_loadbufferx(L, kWrapper, std::char_traits<char>::length(kWrapper), "=form logic wrapper", "t") != LUA_OK)
            return fail("Script load error: " + luaErrorText(L, -1));
        lua_insert(L, -5);
        if (!protectedCall(4, 1))
            return fail("Script compilation error: " + luaErrorText(L, -1));
        if (!lua_isfunction(L, -1))
            return fail("Script did not return an execution function");
        functionRef = luaL_ref(L, LUA_REGISTRYINDEX);
        lua_settop(L, 0);
    }
    catch (const std::exception& error)
    {
        return fail(std::string("Exception during script loading: ") + error.what());
    }
    catch (...)
    {
        return fail("Unknown exception during script loading");
    }
    loaded = true;
    lastErrorText.clear();
    return true;
}

std::string FormLogicRunner::run(const std::string& input)
{
    if (!luaState || !loaded)
    {
        lastErrorText = "Cached script function not found";
        return std::string();
    }
    lua_State* L = luaState;
    const int top = lua_gettop(L);
    std::string output;
    try
    {
        lua_rawgeti(L, LUA_REGISTRYINDEX, functionRef);
        if (!lua_isfunction(L, -1))
        {
            lua_settop(L, top);
            lastErrorText = "Cached script function not found";
            return std::string();
        }
        lua_pushlstring(L, input.data(), input.size());
        budget.startCall();
        const int status = lua_pcall(L, 1, 1, 0);
        const bool ranOut = budget.endCall();
        if (status != LUA_OK)
            lastErrorText = "Script execution error: " + luaErrorText(L, -1);
        else if (ranOut)
            lastErrorText = "Script execution error: limit reached";
        else if (lua_type(L, -1) == LUA_TSTRING || lua_type(L, -1) == LUA_TNUMBER)
        {
            size_t length = 0;
            const char* text = lua_tolstring(L, -1, &length);
            output.assign(text, length);
            lastErrorText.clear();
        }
        else
            lastErrorText = "Script did not return a string";
        lua_settop(L, top);
    }
    catch (const std::exception& error)
    {
        lua_settop(L, top);
        lastErrorText = std::string("Exception during script execution: ") + error.what();
        return std::string();
    }
    catch (...)
    {
        lua_settop(L, top);
        lastErrorText = "Unknown exception during script execution";
        return std::string();
    }
    // A run cut short by a limit leaves the state to the next call: the budget starts afresh there.
    return output;
}
