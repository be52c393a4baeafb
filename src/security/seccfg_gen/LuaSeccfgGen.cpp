/*
 * Runs the Lua generator engine in its own interpreter and turns a profile into three per-CPU
 * SECCFG images. The constructor opens the state, initialise preloads the modules and keeps the
 * result of requiring "init", and generate needs that result. A profile runs first in a separate
 * environment; its result then goes to the engine's generate_seccfg, unless it names a raw image,
 * which is read from disk instead. Methods pass values to each other on the shared Lua stack, so
 * the order of pushes matters. Failures store a message in mError and return false.
 */
#include "security/seccfg_gen/LuaSeccfgGen.h"

#include "security/seccfg/SeccfgDebugPassword.h"
#include "security/seccfg_gen/ProfileSandbox.h"
#include "utils/Base64.h"
#include "utils/LuaSearchPath.h"
#include "utils/LuaStack.h"
#include "utils/SafeFile.h"

#include <lua.hpp>

#include <boost/filesystem.hpp>

#include <fstream>
#include <new>
#include <utility>

// Lua raises errors with longjmp, which skips C++ destructors: every call that can raise runs inside
// lua_pcall, and between calls the budget's memory bound is lifted, so the host's own steps cannot fail.

namespace {

// The default password as 32 hex digits, most significant first: stored pair-reversed, it gives back the
// setting's 16 bytes in order.
std::string defaultPasswordHex()
{
    // Walks from the last byte to the first but keeps the two digits of each byte in order: a
    // password ending in the bytes 0x3C, 0xA5 gives text starting with "A53C".
    static const char digits[] = "0123456789ABCDEF";
    const SeccfgDebugPassword password = engineDefaultDebugPassword();
    std::string hex;
    for (auto it = password.rbegin(); it != password.rend(); ++it)
    {
        hex += digits[*it >> 4];
        hex += digits[*it & 15];
    }
    return hex;
}

// Expects the target table on top of the stack and leaves it there: the pushed value moves the
// table to -2, and lua_setfield pops the value again.
void setStringField(lua_State* state, const char* name, const std::string& value)
{
    lua_pushlstring(state, value.data(), value.size());
    lua_setfield(state, -2, name);
}

} // namespace

LuaSeccfgGen::LuaSeccfgGen() : mState(luaL_newstate()), mModuleRef(LUA_NOREF)
{
    // A throwing constructor never reaches the destructor, which can therefore rely on a non-null
    // state.
    if (!mState)
        throw std::bad_alloc();
    luaL_openlibs(mState);
    // Modules come from package.preload only: nothing on disk can stand in for one.
    lua_getglobal(mState, "package");
    lua_pushliteral(mState, "");
    lua_setfield(mState, -2, "path");
    lua_pushliteral(mState, "");
    lua_setfield(mState, -2, "cpath");
    lua_pop(mState, 1);
    // Installed last, so opening the standard libraries comes before the limits.
    mBudget.install(mState, kMaxMemoryBytes, kMaxInstructions);
}

LuaSeccfgGen::~LuaSeccfgGen()
{
    // Members are destroyed after the destructor body, so mBudget still exists while the state
    // closes.
    lua_close(mState);
}

int LuaSeccfgGen::stackDepth() const
{
    return lua_gettop(mState);
}

// Returns false in every case, so a caller can record the message and leave with one return
// statement.
bool LuaSeccfgGen::fail(std::string message)
{
    mError = std::move(message);
    return false;
}

// True means the caller must stop; mError then tells a failed initialisation, with its first
// cause, from one that was never run.
bool LuaSeccfgGen::notReady()
{
    if (ready())
        return false;
    fail(mFailed ? "The generator engine failed to initialise: " + mInitError : "The generator engine is not initialised");
    return true;
}

// Needs the function and then its arguments on the stack, as lua_pcall does. On success the
// results replace them; on failure values may stay behind, and the caller has to drop them.
bool LuaSeccfgGen::protectedCall(int arguments, int results, const std::string& prefix)
{
    mBudget.startCall();
    const int status = lua_pcall(mState, arguments, results, 0);
    // Checked even when the status is LUA_OK: a script can catch the limit error with its own
    // pcall and return normally, and such a result must not be accepted. The stack top is then no
    // error message, so a fixed text is used.
    const bool ranOut = mBudget.endCall();
    if (status == LUA_OK && !ranOut)
        return true;
    const std::string reason = ranOut ? (status == LUA_OK ? std::string("instruction or memory limit reached")
                                                          : luaErrorText(mState, -1))
                                      : luaErrorText(mState, -1);
    lua_gc(mState, LUA_GCCOLLECT);
    return fail(prefix + reason);
}

// Compiles a module and stores the chunk as package.preload[moduleName]. Nothing runs yet; the
// chunk executes when require first asks for that name.
bool LuaSeccfgGen::preload(const char* moduleName, const char* base64Source)
{
    LuaStackGuard guard(mState);
    std::string source;
    decodeBase64(base64Source, source);
    if (luaL_loadbufferx(mState, source.data(), source.size(), moduleName, "t") != LUA_OK)
        return fail(std::string("Load ") + moduleName + ": " + luaErrorText(mState, -1));
    lua_getglobal(mState, "package");
    lua_getfield(mState, -1, "preload");
    // The stack holds chunk, package, preload, so the chunk is at -3.
    lua_pushvalue(mState, -3);
    lua_setfield(mState, -2, moduleName);
    return true;
}

bool LuaSeccfgGen::initialise(const std::vector<EngineModule>& modules)
{
    // A failure is final for this object: later calls repeat the first error and do not retry on a
    // half-prepared state.
    if (mFailed)
        return fail(mInitError);
    if (ready())
        return true;
    // All modules are in place before "init" runs, so it can require them whatever their order in
    // the list.
    for (const auto& module : modules)
    {
        if (!preload(module.name.c_str(), module.base64Source.c_str()))
            return initialisationFailed();
    }
    LuaStackGuard guard(mState);
    lua_getglobal(mState, "require");
    lua_pushliteral(mState, "init");
    if (!protectedCall(1, 1, "require init: "))
        return initialisationFailed();
    // luaL_ref pops the module and anchors it in the registry, which keeps it from being collected
    // between calls.
    mModuleRef = luaL_ref(mState, LUA_REGISTRYINDEX);
    return true;
}

// Must follow a call that set mError. The copy preserves the cause after later errors overwrite
// mError.
bool LuaSeccfgGen::initialisationFailed()
{
    mFailed = true;
    mInitError = mError;
    return false;
}

// On success the module's value stays on the stack for the caller to use and pop.
bool LuaSeccfgGen::requireModule(const char* name)
{
    lua_getglobal(mState, "require");
    lua_pushstring(mState, name);
    return protectedCall(1, 1, std::string("require ") + name + ": ");
}

// Takes input as a path or as the profile's text, depending on isFile. Success adds exactly one
// value to the stack, the profile's result; a failure can leave more, which generate's stack guard
// has to deal with.
bool LuaSeccfgGen::runProfile(const std::string& input, bool isFile)
{
    lua_pushcfunction(mState, pushProfileEnvironment);
    // Building the environment allocates and can raise, hence the protected call.
    if (lua_pcall(mState, 0, 1, 0) != LUA_OK)
        return fail("config: " + luaErrorText(mState, -1));
    const int environment = lua_gettop(mState);

    // Text only: a binary chunk could break the interpreter. A fixed chunk name keeps the profile's text,
    // which may hold debug passwords, out of every message.
    mBudget.startCall();
    const int loaded = isFile ? luaL_loadfilex(mState, input.c_str(), "t")
                              : luaL_loadbufferx(mState, input.data(), input.size(), "=profile", "t");
    mBudget.endCall();
    if (loaded != LUA_OK)
        return fail("config: " + luaErrorText(mState, -1));
    lua_pushvalue(mState, environment);
    // The first upvalue of a loaded main chunk is _ENV, so this replaces the globals the profile
    // sees. lua_setupvalue pops the value only on success, so the other case needs its own pop.
    if (!lua_setupvalue(mState, -2, 1)) // the chunk's _ENV
        lua_pop(mState, 1);

    int status = LUA_OK;
    bool ranOut = false;
    {
        // All strings in a Lua state share one metatable, so changing _ENV alone does not govern
        // method calls such as s:rep(). The block ends the swap's lifetime before the engine runs.
        StringMethodsSwap swap(mState, environment);
        mBudget.startCall();
        status = lua_pcall(mState, 0, 1, 0);
        ranOut = mBudget.endCall();
    }
    if (status != LUA_OK || ranOut)
    {
        const std::string reason = status != LUA_OK ? luaErrorText(mState, -1) : "instruction or memory limit reached";
        lua_gc(mState, LUA_GCCOLLECT);
        return fail("config: " + reason);
    }
    // The result slides down to sit directly above generate_seccfg, where lua_pcall expects the
    // first argument.
    lua_remove(mState, environment);
    return true;
}

// The images count only when this returns true. Yields, notes and guards are reset first, so none
// carries over from an earlier run.
bool LuaSeccfgGen::generate(const std::string& input, bool isFile)
{
    if (notReady())
        return false;
    wildcardYields.clear();
    generationNotes.clear();
    guards = ReflashGuards{};

    LuaStackGuard guard(mState);
    lua_rawgeti(mState, LUA_REGISTRYINDEX, mModuleRef);
    // The slots a profile leaves unconfigured carry the default debug password of the host's setting.
    const std::string password = defaultPasswordHex();
    lua_pushlstring(mState, password.data(), password.size());
    lua_setfield(mState, -2, "default_debug_password");
    // The engine function is pushed before the profile runs, because a call needs the function
    // below its arguments.
    lua_getfield(mState, -1, "generate_seccfg");
    if (!runProfile(input, isFile))
        return false;

    if (lua_type(mState, -1) == LUA_TTABLE)
    {
        const int type = lua_getfield(mState, -1, "raw_image");
        // Numbers are accepted too, as lua_tolstring converts them in place. Any other type is
        // popped, which brings the profile's table back to the top as argument one.
        if (type == LUA_TSTRING || type == LUA_TNUMBER)
        {
            size_t length = 0;
            const char* text = lua_tolstring(mState, -1, &length);
            std::string rawPath(text, length);
            return loadRawImage(rawPath, input, isFile);
        }
        lua_pop(mState, 1);
    }

    int arguments = 1;
    // The options table is passed only when something is set, and unset options stay absent from
    // it. With ssuModeOverride 2 and the strings empty, the engine receives {ssu_mode = 2}; 0
    // means no override.
    if (ssuModeOverride != 0 || !device.empty() || !route.empty() || !defaultRoute.empty())
    {
        lua_newtable(mState);
        if (ssuModeOverride != 0)
        {
            lua_pushinteger(mState, ssuModeOverride);
            lua_setfield(mState, -2, "ssu_mode");
        }
        if (!device.empty())
            setStringField(mState, "device", device);
        if (!route.empty())
            setStringField(mState, "route", route);
        if (!defaultRoute.empty())
            setStringField(mState, "default_route", defaultRoute);
        arguments = 2;
    }
    if (!protectedCall(arguments, 1, "generate: "))
        return false;
    if (!lua_istable(mState, -1))
        return fail("generate_seccfg did not return a table");

    // Stops at the first missing CPU, whose error is kept, because the two extractions below set
    // none. They run either way, so yields and notes are available even then.
    const bool images = extractCpu("CPU1", cpu1) && extractCpu("CPU2", cpu2) && extractCpu("CPU3", cpu3);
    extractYields();
    extractNotesAndGuards();
    return images;
}

bool LuaSeccfgGen::extractCpu(const char* name, std::vector<uint8_t>& out)
{
    const int type = lua_getfield(mState, -1, name);
    if (type != LUA_TSTRING && type != LUA_TNUMBER)
    {
        lua_pop(mState, 1);
        return fail(std::string("generated seccfg missing ") + name);
    }
    size_t length = 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(lua_tolstring(mState, -1, &length));
    // The pointer belongs to the Lua string, so the bytes are copied before the pop. The explicit
    // length keeps zero bytes inside the image.
    out.assign(bytes, bytes + length);
    lua_pop(mState, 1);
    return true;
}

void LuaSeccfgGen::extractYields()
{
    if (lua_getfield(mState, -1, "periph_yields") == LUA_TTABLE)
    {
        const lua_Unsigned count = lua_rawlen(mState, -1);
        for (lua_Unsigned i = 1; i <= count; ++i)
        {
            // Raw access runs no metamethod and so cannot raise outside a protected call. Rows
            // that are not tables are skipped, as are those without a peripheral.
            if (lua_rawgeti(mState, -1, static_cast<lua_Integer>(i)) == LUA_TTABLE)
            {
                const int entry = lua_gettop(mState);
                const std::string core = luaStringField(mState, entry, "core");
                const std::string from = luaStringField(mState, entry, "from");
                const std::string peripheral = luaStringField(mState, entry, "peripheral");
                const std::string to = luaStringField(mState, entry, "to");
                if (!peripheral.empty())
                    wildcardYields.push_back(core + ": the wildcard on " + from + " yields " + peripheral + " to " + to);
            }
            lua_pop(mState, 1);
        }
    }
    lua_pop(mState, 1);
}

void LuaSeccfgGen::extractNotesAndGuards()
{
    if (lua_getfield(mState, -1, "flasher_notes") == LUA_TTABLE)
    {
        const lua_Unsigned count = lua_rawlen(mState, -1);
        for (lua_Unsigned i = 1; i <= count; ++i)
        {
            // Accepts real strings only; a number in the list is skipped, not converted.
            if (lua_rawgeti(mState, -1, static_cast<lua_Integer>(i)) == LUA_TSTRING)
            {
                size_t length = 0;
                const char* text = lua_tolstring(mState, -1, &length);
                generationNotes.emplace_back(text, length);
            }
            lua_pop(mState, 1);
        }
    }
    lua_pop(mState, 1);

    if (lua_getfield(mState, -1, "guards") == LUA_TTABLE)
    {
        const int table = lua_gettop(mState);
        // A missing guard reads as nil and therefore as false. The absolute table index stays
        // right while fields are pushed above it.
        const auto truth = [&](const char* name) {
            lua_getfield(mState, table, name);
            const bool value = lua_toboolean(mState, -1) != 0;
            lua_pop(mState, 1);
            return value;
        };
        guards.recovery_safe = truth("recovery_safe");
        guards.allow_no_reflash = truth("allow_no_reflash");
        guards.custom_bootloader = truth("custom_bootloader");
        guards.perspective = truth("perspective");
        lua_getfield(mState, table, "ssu_mode");
        // Numeric strings count as numbers here, so "3" gives 3; a value with no integer form,
        // such as 2.5, gives 0.
        guards.ssu_mode = lua_isnumber(mState, -1) ? static_cast<int>(lua_tointeger(mState, -1)) : 0;
        lua_pop(mState, 1);
        if (lua_getfield(mState, table, "route") == LUA_TSTRING)
            guards.route = lua_tostring(mState, -1);
        lua_pop(mState, 1);
    }
    lua_pop(mState, 1);
}

// Replaces the engine's output with the file's bytes, which are split but not altered; that is why
// an SSU mode override is refused.
bool LuaSeccfgGen::loadRawImage(const std::string& rawPath, const std::string& configPath, bool fromFile)
{
    if (ssuModeOverride != 0)
        return fail("This template is a raw seccfg image; ssu_mode cannot be overridden.");

    boost::filesystem::path path(rawPath);
    // A relative path is resolved against the profile's folder: "img.bin" named in /cfg/a.lua
    // becomes /cfg/img.bin. For a profile given as text it stays relative to the working
    // directory.
    if (fromFile && !path.has_root_directory())
        path = boost::filesystem::path(configPath).parent_path() / path;
    const std::string shown = path.string();

    // Opening a FIFO would wait for a writer, and a device would be read without end.
    if (const char* kind = safefile::specialFileKind(shown))
        return fail("raw_image " + shown + " names a " + kind + ", not a regular file.");
    std::ifstream file(shown, std::ios::binary);
    if (!file)
        return fail("raw_image not found: " + shown);
    constexpr std::size_t expected = 3 * kBlock;
    // One byte more than an image tells a longer file apart without reading all of it.
    std::vector<uint8_t> bytes(expected + 1);
    file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // The byte count decides, not the stream state: a file of exactly the expected size also ends
    // the read early and sets the fail bit.
    std::size_t count = static_cast<std::size_t>(file.gcount());
    if (count != expected)
    {
        if (count > expected)
        {
            boost::system::error_code error;
            // Asked only to name the real size in the message. If the query fails, the count stays
            // at one more than expected.
            const auto size = boost::filesystem::file_size(path, error);
            if (!error)
                count = static_cast<std::size_t>(size);
        }
        return fail("raw_image " + shown + " is " + std::to_string(count) + " bytes; expected "
                    + std::to_string(expected) + " (three " + std::to_string(kBlock) + "-byte per-CPU blocks).");
    }
    // The blocks lie in the order CPU1, CPU2, CPU3, and the size check above keeps these ranges
    // inside the buffer; its extra last byte is never copied.
    cpu1.assign(bytes.begin(), bytes.begin() + kBlock);
    cpu2.assign(bytes.begin() + kBlock, bytes.begin() + 2 * kBlock);
    cpu3.assign(bytes.begin() + 2 * kBlock, bytes.begin() + 3 * kBlock);
    return true;
}
