#include "torvex/impl/FormLogicRunner.h"

#include "torvex/targets/LuaSearchPath.h"
#include "utils/Base64.h"

#include <boost/format.hpp>

#include <lua.hpp>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <utility>

// Lua reports errors by longjmp, which skips C++ destructors: no Lua call below that can raise runs
// unprotected while a C++ object with a destructor lives in its frame, except the interpreter's own memory
// errors during set-up.

namespace {

constexpr int kInstructionStep = 1000;

// The trusted part of the form logic, run outside the sandbox. Given the JSON module, the sandbox's
// environment, the sandbox's pcall and the user's function, it returns the execution function: decode the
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

// What a form script may call, beside the libraries copied below.
const char* const kAllowedBaseFunctions[] = {
    "assert", "error", "ipairs", "next", "pairs", "select", "tonumber", "tostring", "type",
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
        lua_close(luaState);
    luaState = nullptr;
    functionRef = -2;
    loaded = false;
    usedBytes = 0;
}

bool FormLogicRunner::fail(std::string reason)
{
    lastErrorText = std::move(reason);
    closeState();
    return false;
}

FormLogicRunner& FormLogicRunner::owner(lua_State* state)
{
    void* self = nullptr;
    lua_getallocf(state, &self);
    return *static_cast<FormLogicRunner*>(self);
}

void FormLogicRunner::startBudget()
{
    instructionsLeft = kMaxInstructions;
    limitReached = false;
}

void* FormLogicRunner::limitedAllocate(void* self, void* block, std::size_t oldSize, std::size_t newSize)
{
    auto& runner = *static_cast<FormLogicRunner*>(self);
    const std::size_t held = block != nullptr ? oldSize : 0; // without a block, oldSize names a type
    if (newSize == 0)
    {
        std::free(block);
        runner.usedBytes -= std::min(held, runner.usedBytes);
        return nullptr;
    }
    if (newSize > held && newSize - held > kMaxMemoryBytes - std::min(runner.usedBytes, kMaxMemoryBytes))
        return nullptr;
    void* resized = std::realloc(block, newSize);
    if (resized != nullptr)
        runner.usedBytes = runner.usedBytes - std::min(held, runner.usedBytes) + newSize;
    return resized;
}

void FormLogicRunner::instructionHook(lua_State* state, lua_Debug*)
{
    auto& runner = owner(state);
    if (runner.instructionsLeft < kInstructionStep)
    {
        runner.limitReached = true;
        luaL_error(state, "instruction limit reached");
    }
    runner.instructionsLeft -= kInstructionStep;
}

// pcall for the sandbox: like Lua's own, except that running out of instructions or memory is passed on.
int FormLogicRunner::sandboxPcall(lua_State* state)
{
    luaL_checkany(state, 1);
    const int status = lua_pcall(state, lua_gettop(state) - 1, LUA_MULTRET, 0);
    auto& runner = owner(state);
    if (status == LUA_ERRMEM)
        runner.limitReached = true;
    if (runner.limitReached)
        return lua_error(state);
    if (status != LUA_OK)
    {
        lua_pushboolean(state, 0);
        lua_insert(state, -2);
        return 2;
    }
    lua_pushboolean(state, 1);
    lua_insert(state, 1);
    return lua_gettop(state);
}

// xpcall(f, handler, ...) for the sandbox, on the same terms as sandboxPcall.
int FormLogicRunner::sandboxXpcall(lua_State* state)
{
    const int arguments = lua_gettop(state) - 2;
    luaL_checktype(state, 2, LUA_TFUNCTION);
    // The handler goes below the function: [handler, f, args...].
    lua_pushvalue(state, 1);
    lua_copy(state, 2, 1);
    lua_replace(state, 2);
    const int status = lua_pcall(state, std::max(arguments, 0), LUA_MULTRET, 1);
    auto& runner = owner(state);
    if (status == LUA_ERRMEM)
        runner.limitReached = true;
    if (runner.limitReached)
        return lua_error(state);
    if (status != LUA_OK)
    {
        lua_pushboolean(state, 0);
        lua_insert(state, -2);
        return 2;
    }
    lua_pushboolean(state, 1);
    lua_replace(state, 1);
    return lua_gettop(state);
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
    startBudget();
    if (lua_pcall(L, 1, 1, 0) != LUA_OK || !lua_istable(L, -1))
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
    lua_pushcfunction(L, sandboxPcall);
    lua_setfield(L, -2, "pcall");
    lua_pushcfunction(L, sandboxXpcall);
    lua_setfield(L, -2, "xpcall");

    // The script's cjson is an instance of its own with only its coders: the configuration calls (nesting
    // depths among them) would reach the wrapper's instance and let C recursion run past the stack.
    lua_getfield(L, -2, "new");
    if (!lua_isfunction(L, -1))
        return fail("Script compilation error: cjson.new is missing");
    if (lua_pcall(L, 0, 1, 0) != LUA_OK || !lua_istable(L, -1))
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
    luaState = lua_newstate(limitedAllocate, this);
    if (!luaState)
        return fail("Failed to create Lua state");
    luaL_openlibs(luaState);
    lua_sethook(luaState, instructionHook, LUA_MASKCOUNT, kInstructionStep);
    if (!extendCPath())
        return fail(lastErrorText);

    try
    {
        lua_State* L = luaState;
        if (!buildSandbox())
            return false;
        // [cjson, env]
        lua_pushcfunction(L, sandboxPcall);
        if (luaL_loadbufferx(L, script.data(), script.size(), "=form logic", "t") != LUA_OK)
            return fail("Script load error: " + luaErrorText(L, -1));
        lua_pushvalue(L, -3);
        if (!lua_setupvalue(L, -2, 1)) // the chunk's _ENV
            lua_pop(L, 1);
        // [cjson, env, pcall, user]
        if (luaL_loadbufferx(L, kWrapper, std::char_traits<char>::length(kWrapper), "=form logic wrapper", "t") != LUA_OK)
            return fail("Script load error: " + luaErrorText(L, -1));
        lua_insert(L, -5);
        startBudget();
        if (lua_pcall(L, 4, 1, 0) != LUA_OK)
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
        startBudget();
        const int status = lua_pcall(L, 1, 1, 0);
        if (status != LUA_OK)
            lastErrorText = "Script execution error: " + luaErrorText(L, -1);
        else if (limitReached)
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
