/*
 * Runs a target script in its own Lua state and lets it drive a probe adapter through native
 * functions. load() registers the natives, builds the script's environment from the decoded
 * prelude, runs the script and keeps its answer as the global S. The hook methods then fetch a
 * function from S by name, push its arguments and make a protected call. In the other direction, a
 * native that acts on the probe receives an integer handle, looks it up in the state's registry
 * table and reaches the adapter of the owning EmuScript. Until load() has succeeded no hook is
 * found.
 */
#include "emu/EmuScript.h"

#include "emu/NullEmuAdapter.h"
#include "emu/SandboxPreludeBase64.h"
#include "utils/Base64.h"

#include <boost/format.hpp>

#include <lua.hpp>

#include <atomic>
#include <cstdio>

std::string EmuScript::mLuaIncDir;
std::string EmuScript::mLuaDllDir;

namespace {

// Registry field of every Lua state made here: a table from the integer handle of the state's EmuScript to
// that object. A handle a script supplies is only ever a key into it.
const char* const kScriptsKey = "torvex.emu.scripts";
// Read and write counts are 16-bit on the adapter interface.
constexpr lua_Integer kMaxUnits = 65535;

// Handles are handed out process-wide and not reused, so one left over from an earlier load()
// finds nothing in the table of the next state, even for the same EmuScript.
std::atomic<long long> gNextHandle{1};

// Lua raises errors with longjmp, which skips C++ destructors: a native function raises only while it holds
// no C++ object, and buffers handed to the adapter are Lua userdata, freed by the collector.

// An integer argument: a number with an integral value (hook arguments arrive as floats).
lua_Integer integerArgument(lua_State* L, int index)
{
    // The type is tested first because lua_tointegerx also converts numeric strings: "3" is
    // refused here, 3.0 gives 3, and 3.5 reaches the second error.
    if (lua_type(L, index) != LUA_TNUMBER)
        luaL_typeerror(L, index, "integer");
    int isInteger = 0;
    const lua_Integer value = lua_tointegerx(L, index, &isInteger);
    if (!isInteger)
        luaL_argerror(L, index, "number has no integer representation");
    return value;
}

// Refuses numbers as well, which lua_tolstring would otherwise convert in place on the caller's
// stack.
void checkString(lua_State* L, int index)
{
    if (lua_type(L, index) != LUA_TSTRING)
        luaL_typeerror(L, index, "string");
}

// The value must be a string or a number, since lua_tolstring answers null for other types. The
// explicit length keeps embedded zero bytes.
std::string stringAt(lua_State* L, int index)
{
    size_t length = 0;
    const char* text = lua_tolstring(L, index, &length);
    return std::string(text, length);
}

// Runs the adapter call; an exception from the plug-in becomes a Lua error once the call's objects are gone,
// instead of unwinding through the interpreter's C frames.
template <typename Call>
int guarded(lua_State* L, Call&& call)
{
    // A plain array, because luaL_error leaves by longjmp and would skip the destructor of a
    // std::string. snprintf cuts a longer text to 255 characters.
    char failure[256];
    bool failed = false;
    int results = 0;
    try
    {
        results = call();
    }
    catch (const std::exception& exception)
    {
        std::snprintf(failure, sizeof(failure), "emulator adapter failed: %s", exception.what());
        failed = true;
    }
    catch (...)
    {
        std::snprintf(failure, sizeof(failure), "emulator adapter failed");
        failed = true;
    }
    // Raised only after the catch block has ended, so the exception object is already released
    // when the jump happens.
    if (failed)
        return luaL_error(L, "%s", failure);
    return results;
}

EmuAdapter& adapterOf(lua_State* L);

int nativePrint(lua_State* L)
{
    const int count = lua_gettop(L);
    for (int i = 1; i <= count; ++i)
    {
        const int type = lua_type(L, i);
        // Values of other types are skipped without a line of their own: the arguments "a", nil, 2
        // give two lines.
        if (type != LUA_TSTRING && type != LUA_TNUMBER)
            continue;
        lua_pushvalue(L, i); // converting a copy keeps the caller's number a number
        size_t length = 0;
        const char* text = lua_tolstring(L, -1, &length);
        std::fwrite(text, 1, length, stderr);
        std::fputc('\n', stderr);
        lua_pop(L, 1);
    }
    std::fflush(stderr);
    return 0;
}

// Instantiated once for each argument-less action in kNatives. The member pointer still dispatches
// through the virtual table, so the adapter's own override runs, and its result reaches the script
// as a boolean.
template <bool (EmuPort::*Operation)()>
int nativeAction(lua_State* L)
{
    EmuAdapter& adapter = adapterOf(L);
    return guarded(L, [&] {
        lua_pushboolean(L, (adapter.*Operation)());
        return 1;
    });
}

int nativeReadRegister(lua_State* L)
{
    EmuAdapter& adapter = adapterOf(L);
    // The cast wraps modulo 2^32, so -1 becomes 0xFFFFFFFF.
    const auto number = static_cast<unsigned int>(integerArgument(L, 2));
    return guarded(L, [&] {
        unsigned int value = 0;
        // nil marks a failed read, which keeps it distinct from a register that holds 0. A Lua
        // float represents every 32-bit value exactly.
        if (adapter.readRegister(number, &value))
            lua_pushnumber(L, lua_Number(value));
        else
            lua_pushnil(L);
        return 1;
    });
}

int nativeWriteRegister(lua_State* L)
{
    EmuAdapter& adapter = adapterOf(L);
    const auto number = static_cast<unsigned int>(integerArgument(L, 2));
    const auto value = static_cast<unsigned int>(integerArgument(L, 3));
    return guarded(L, [&] {
        lua_pushboolean(L, adapter.writeRegister(number, value));
        return 1;
    });
}

int nativeReadMemory(lua_State* L)
{
    EmuAdapter& adapter = adapterOf(L);
    const auto address = static_cast<unsigned int>(integerArgument(L, 2));
    const lua_Integer count = integerArgument(L, 3);
    // This must come before the cast to unsigned short, which would turn 65536 into 0.
    if (count < 0 || count > kMaxUnits)
        return luaL_error(L, "count out of range");
    // One spare unit: never a zero-sized buffer, even for a read of 0 units.
    auto* buffer = static_cast<unsigned short*>(lua_newuserdatauv(L, (size_t(count) + 1) * sizeof(unsigned short), 0));
    bool read = false;
    // The result is ignored because guarded() does not come back after an exception: luaL_error
    // jumps to the enclosing protected call. The flag below therefore only tells a completed read
    // from a refused one.
    guarded(L, [&] {
        read = adapter.readMemory(address, buffer, static_cast<unsigned short>(count));
        return 0;
    });
    if (!read)
    {
        lua_pushnil(L);
        return 1;
    }
    // The buffer userdata stays on the stack below this table, so the collector cannot free it
    // while it is copied. Lua indexes from 1: buffer[0] becomes entry 1.
    lua_createtable(L, int(count), 0);
    for (lua_Integer i = 0; i < count; ++i)
    {
        lua_pushnumber(L, lua_Number(buffer[i]));
        lua_rawseti(L, -2, i + 1);
    }
    return 1;
}

int nativeWriteMemory(lua_State* L)
{
    EmuAdapter& adapter = adapterOf(L);
    const auto address = static_cast<unsigned int>(integerArgument(L, 2));
    luaL_checktype(L, 3, LUA_TTABLE);
    // Every value is checked before anything is written.
    lua_Integer count = 0;
    lua_pushnil(L);
    while (lua_next(L, 3) != 0)
    {
        int isInteger = 0;
        // Only real numbers are tested, so a numeric string such as "12" is refused too.
        if (lua_type(L, -1) == LUA_TNUMBER)
            lua_tointegerx(L, -1, &isInteger);
        if (!isInteger)
            return luaL_error(L, "write_memory: every value must be an integer");
        // The current value is counted before the comparison, so 65535 entries pass and the next
        // one raises the error.
        if (++count > kMaxUnits)
            return luaL_error(L, "count out of range");
        // Drops the value but leaves the key, which lua_next needs to find the following entry.
        lua_pop(L, 1);
    }
    // An empty table counts as success without any adapter call.
    if (count == 0)
    {
        lua_pushboolean(L, 1);
        return 1;
    }
    // Sized by the first pass. The table does not change between the passes, so the second visits
    // the same number of values and index stays within the buffer.
    auto* buffer = static_cast<unsigned short*>(lua_newuserdatauv(L, size_t(count) * sizeof(unsigned short), 0));
    lua_Integer index = 0;
    lua_pushnil(L);
    while (lua_next(L, 3) != 0)
    {
        // Keeps the low 16 bits: -1 is written as 0xFFFF and 0x12345 as 0x2345.
        buffer[index++] = static_cast<unsigned short>(lua_tointeger(L, -1) & 0xFFFF);
        lua_pop(L, 1);
    }
    return guarded(L, [&] {
        lua_pushboolean(L, adapter.writeMemory(address, buffer, static_cast<unsigned short>(count)));
        return 1;
    });
}

int nativeGetState(lua_State* L)
{
    EmuAdapter& adapter = adapterOf(L);
    return guarded(L, [&] {
        lua_pushnumber(L, lua_Number(adapter.getState()));
        return 1;
    });
}

int nativeSetParameter(lua_State* L)
{
    EmuAdapter& adapter = adapterOf(L);
    checkString(L, 2);
    checkString(L, 3);
    return guarded(L, [&] {
        std::string reply;
        // The script gets nil only when the adapter refuses and gives no reply. An accepted call
        // with an empty reply gives "", which Lua treats as true, and a refusal with a reply hands
        // over that text.
        if (adapter.setParameter(stringAt(L, 2), stringAt(L, 3), reply) || !reply.empty())
            lua_pushlstring(L, reply.data(), reply.size());
        else
            lua_pushnil(L);
        return 1;
    });
}

// prepareState turns each name into a global and stops at the null name, so that entry must stay
// last.
const luaL_Reg kNatives[] = {
    {"print", nativePrint},
    {"run", nativeAction<&EmuPort::run>},
    {"run_free", nativeAction<&EmuPort::runFree>},
    {"step", nativeAction<&EmuPort::step>},
    {"halt", nativeAction<&EmuPort::halt>},
    {"reset", nativeAction<&EmuPort::reset>},
    {"read_register", nativeReadRegister},
    {"write_register", nativeWriteRegister},
    {"read_memory", nativeReadMemory},
    {"write_memory", nativeWriteMemory},
    {"get_state", nativeGetState},
    {"set_parameter", nativeSetParameter},
    {nullptr, nullptr},
};

} // namespace

// Resolves the handle argument through this state's own table; anything else raises a Lua error.
class EmuScriptAccess
{
public:
    // Returns a plain reference, so the calling native holds no C++ object when it raises an error
    // later. The adapter is looked up on each call, which lets setAdapter() take effect without
    // reloading the script.
    static EmuAdapter& adapterOf(lua_State* L)
    {
        const lua_Integer handle = integerArgument(L, 1);
        lua_getfield(L, LUA_REGISTRYINDEX, kScriptsKey);
        void* found = nullptr;
        if (lua_type(L, -1) == LUA_TTABLE)
        {
            lua_rawgeti(L, -1, handle);
            // The light userdata test keeps an absent entry, read as nil, from being used as a
            // pointer.
            found = lua_type(L, -1) == LUA_TLIGHTUSERDATA ? lua_touserdata(L, -1) : nullptr;
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
        if (!found)
            luaL_error(L, "unknown instance handle");
        return *static_cast<EmuScript*>(found)->adapter;
    }
};

namespace {
EmuAdapter& adapterOf(lua_State* L)
{
    return EmuScriptAccess::adapterOf(L);
}
} // namespace

boost::shared_ptr<EmuScript> EmuScript::instance()
{
    return boost::shared_ptr<EmuScript>(new EmuScript());
}

void EmuScript::setLuaDirs(const boost::filesystem::path& moduleDir, const boost::filesystem::path& cModuleDir)
{
    // prepareState reads these strings while a state is being built, so states that already exist
    // keep their search paths.
    mLuaIncDir = moduleDir.string();
    mLuaDllDir = cModuleDir.string();
}

EmuScript::EmuScript() : adapter(new NullEmuAdapter()) {}

EmuScript::~EmuScript()
{
    // Runs before the members are destroyed, so a Lua finalizer started by lua_close can still
    // reach the adapter.
    closeState();
}

void EmuScript::closeState()
{
    if (luaState)
        lua_close(luaState);
    // Null makes a second close harmless and tells pushHook that there are no hooks.
    luaState = nullptr;
}

void EmuScript::setAdapter(boost::shared_ptr<EmuAdapter> newAdapter)
{
    // The probe functions dereference it: an empty pointer would be a crash waiting in a script.
    adapter = newAdapter ? std::move(newAdapter) : boost::shared_ptr<EmuAdapter>(new NullEmuAdapter());
}

namespace {

// Runs on a fresh state in protected mode: everything before compiling the script.
int prepareState(lua_State* L)
{
    auto* self = static_cast<void*>(lua_touserdata(L, 1));
    const lua_Integer handle = lua_tointeger(L, 2);
    luaL_openlibs(L);
    // Follows luaL_openlibs so that the native print replaces the library's function of the same
    // name.
    for (const luaL_Reg* native = kNatives; native->name; ++native)
    {
        lua_pushcfunction(L, native->func);
        lua_setglobal(L, native->name);
    }

    // Built on the Lua stack: a memory error here unwinds with longjmp, past any C++ object.
    lua_getglobal(L, "package");
    // Appends one search template. With the directory /opt/mods it adds ";/opt/mods/libKx?.so",
    // where require puts the module name in place of the question mark. Being last, it is tried
    // after the existing entries.
    lua_getfield(L, -1, "cpath");
    lua_pushstring(L, ";");
    lua_pushstring(L, EmuScript::mLuaDllDir.c_str());
    lua_pushstring(L, "/libKx?.so");
    lua_concat(L, 4);
    lua_setfield(L, -2, "cpath");
    if (!EmuScript::mLuaIncDir.empty())
    {
        lua_getfield(L, -1, "path");
        lua_pushstring(L, ";");
        lua_pushstring(L, EmuScript::mLuaIncDir.c_str());
        lua_pushstring(L, "/?.lua");
        lua_concat(L, 4);
        lua_setfield(L, -2, "path");
    }
    lua_pop(L, 1);

    // Builds the one-entry table that adapterOf searches; for handle 5 it is {[5] = self}. The
    // state holds a raw pointer, which stays valid because EmuScript cannot be copied and closes
    // the state in its destructor.
    lua_newtable(L);
    lua_pushlightuserdata(L, self);
    lua_rawseti(L, -2, handle);
    lua_setfield(L, LUA_REGISTRYINDEX, kScriptsKey);

    lua_pushinteger(L, handle);
    lua_setglobal(L, "instance");
    return 0;
}

std::string errorTextAt(lua_State* L, int index)
{
    // An error value need not be a string; luaL_tolstring makes a text from whatever was raised
    // and pushes it, and the pop removes that extra entry.
    size_t length = 0;
    const char* text = luaL_tolstring(L, index, &length);
    std::string result(text, length);
    lua_pop(L, 1);
    return result;
}

} // namespace

bool EmuScript::load(std::string source)
{
    lastError.clear();
    // The former state goes first, so after a failed load() no hooks of the previous script
    // remain.
    closeState();
    luaState = luaL_newstate();
    if (!luaState)
    {
        lastError = "Unable to run script. not enough memory";
        return false;
    }
    lua_State* L = luaState;
    handle = gNextHandle++;

    // Opening libraries and creating tables can raise errors, and outside a protected call Lua
    // would abort the program. The object and its handle travel as arguments 1 and 2.
    lua_pushcfunction(L, prepareState);
    lua_pushlightuserdata(L, this);
    lua_pushinteger(L, handle);
    if (lua_pcall(L, 2, 0, 0) != LUA_OK)
    {
        lastError = (boost::format("Unable to run script. %1%") % errorTextAt(L, -1)).str();
        lua_settop(L, 0);
        return false;
    }

    // Text only: precompiled chunks could break the interpreter's own checks.
    if (luaL_loadbufferx(L, source.data(), source.size(), "=target script", "t") != LUA_OK)
    {
        lastError = (boost::format("Unable to run script. %1%") % errorTextAt(L, -1)).str();
        lua_settop(L, 0);
        return false;
    }

    std::string prelude;
    if (!decodeBase64(kSandboxPreludeBase64, prelude) || prelude.empty())
    {
        lastError = "Base64 conversion failed.";
        lua_settop(L, 0);
        return false;
    }
    // The compiled script is still on the stack. The prelude's single result lands above it, which
    // is why the script function is at index -2 below.
    if (luaL_loadbufferx(L, prelude.data(), prelude.size(), "=sandbox", "t") != LUA_OK ||
        lua_pcall(L, 0, 1, 0) != LUA_OK)
    {
        lastError = (boost::format("Unable to run script. %1%") % errorTextAt(L, -1)).str();
        lua_settop(L, 0);
        return false;
    }
    // The prelude's table becomes the script's _ENV, its first upvalue.
    if (!lua_setupvalue(L, -2, 1))
        lua_pop(L, 1);

    if (lua_pcall(L, 0, 1, 0) != LUA_OK)
    {
        lastError = (boost::format("Unable to run script. %1%") % errorTextAt(L, -1)).str();
        lua_settop(L, 0);
        return false;
    }
    // The single result is padded with nil when the script returns nothing. load() then still
    // succeeds, but S is no table: attemptCall() answers true without running anything, while
    // attemptCallWithNumbers() reports a missing function.
    lua_setglobal(L, "S");
    lua_settop(L, 0);
    return true;
}

bool EmuScript::pushHook(const std::string& hook)
{
    // A runtime whose load failed, or whose script answered no table, has no hooks.
    if (!luaState)
        return false;
    lua_State* L = luaState;
    lua_getglobal(L, "S");
    if (lua_type(L, -1) != LUA_TTABLE)
    {
        lua_pop(L, 1);
        return false;
    }
    lua_pushlstring(L, hook.data(), hook.size());
    // Raw access runs no metamethod, so looking up a missing hook cannot start script code outside
    // a protected call. The remove that follows takes S away and leaves just the function.
    lua_rawget(L, -2);
    lua_remove(L, -2);
    if (lua_type(L, -1) != LUA_TFUNCTION)
    {
        lua_pop(L, 1);
        return false;
    }
    return true;
}

bool EmuScript::finishCall(const std::string& hook, int argumentCount)
{
    lua_State* L = luaState;
    // The stack height before the hook was pushed, restored on every path. With one argument on an
    // otherwise empty stack the top is 2 and base is 0.
    const int base = lua_gettop(L) - argumentCount - 1;
    if (lua_pcall(L, argumentCount, 1, 0) != LUA_OK)
    {
        lastError = (boost::format("Unable to run '%1%': %2%") % hook % errorTextAt(L, -1)).str();
        lua_settop(L, base);
        return false;
    }
    const int type = lua_type(L, -1);
    // A returned text or number is the hook's way to report failure, so even 0 fails. Anything
    // else succeeds, including nil and false.
    if (type == LUA_TSTRING || type == LUA_TNUMBER)
    {
        lastError = (boost::format("%1% failed: %2%.") % hook % errorTextAt(L, -1)).str();
        lua_settop(L, base);
        return false;
    }
    lua_settop(L, base);
    return true;
}

bool EmuScript::attemptCall(std::string hook)
{
    lastError.clear();
    if (!pushHook(hook))
        return true;
    // Each hook call passes 0.0 first, so a hook finds its own arguments from the second parameter
    // on.
    lua_pushnumber(luaState, 0.0);
    return finishCall(hook, 1);
}

bool EmuScript::attemptCallWithNumbers(std::string hook, std::vector<unsigned int> numbers, bool& exists)
{
    lastError.clear();
    exists = false;
    if (!pushHook(hook))
    {
        lastError = (boost::format("Lua function not found: '%1%'.") % hook).str();
        return false;
    }
    exists = true;
    // Lua guarantees only a limited number of free slots, and the list may be longer. On refusal
    // the function is popped again and exists stays true, since the hook was found.
    if (!lua_checkstack(luaState, int(numbers.size()) + 1))
    {
        lua_pop(luaState, 1);
        lastError = (boost::format("Unable to run '%1%': %2%") % hook % "too many arguments").str();
        return false;
    }
    lua_pushnumber(luaState, 0.0);
    for (unsigned int number : numbers)
        lua_pushnumber(luaState, lua_Number(number));
    return finishCall(hook, int(numbers.size()) + 1);
}

bool EmuScript::attemptCallWithNumber(std::string hook, unsigned int number, bool& exists)
{
    return attemptCallWithNumbers(std::move(hook), {number}, exists);
}

bool EmuScript::attemptCallForString(std::string hook, std::string argument, std::string& result)
{
    lastError.clear();
    if (!pushHook(hook))
        return true;
    lua_State* L = luaState;
    // finishCall cannot be used here because it treats a returned string as a failure, while this
    // hook has to return one.
    const int base = lua_gettop(L) - 1;
    lua_pushnumber(L, 0.0);
    lua_pushlstring(L, argument.data(), argument.size());
    if (lua_pcall(L, 2, 1, 0) != LUA_OK)
    {
        lastError = (boost::format("Unable to run '%1%': %2%") % hook % errorTextAt(L, -1)).str();
        lua_settop(L, base);
        return false;
    }
    // A number is not accepted, although Lua could convert it. result is assigned only here, so it
    // keeps its old content on each failure.
    if (lua_type(L, -1) == LUA_TSTRING)
    {
        size_t length = 0;
        const char* text = lua_tolstring(L, -1, &length);
        result.assign(text, length);
        lua_settop(L, base);
        return true;
    }
    lastError = (boost::format("%1% did not return a string") % hook).str();
    lua_settop(L, base);
    return false;
}

bool EmuScript::setParameter(std::string name, std::string value)
{
    static const std::string hook = "setParameter";
    lastError.clear();
    if (!pushHook(hook))
    {
        lastError = (boost::format("Lua function not found: '%1%'.") % hook).str();
        return false;
    }
    lua_State* L = luaState;
    lua_pushnumber(L, 0.0);
    lua_pushlstring(L, name.data(), name.size());
    lua_pushlstring(L, value.data(), value.size());
    // Three arguments: the leading 0.0, the name and the value. A text returned by the hook
    // becomes part of lastError.
    return finishCall(hook, 3);
}
