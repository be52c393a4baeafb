/*
 * Hosts the Lua interpreter of a script. The constructor registers the C functions as globals,
 * extends the module search paths, publishes the host as "instance" and only then runs the
 * prelude, so that the prelude finds all of it. runScript compiles the source, runs it under a
 * hook that polls the stop request, and turns a Lua error into errorMessage, traceback and a
 * return code. Messages are rewritten in two places: guard treats errors of the C functions where
 * they are raised, and errorHandler treats the prelude's own and records the user's frames.
 */
#include "tvx-gdb/script/GdbScript.h"

#include "GdbScriptLibrary.h"
#include "image/ElfData.h"
#include "tvx-gdb/GdbClient.h"
#include "tvx-gdb/script/GdbScriptPreludeBase64.h"
#include "utils/Base64.h"
#include "utils/LuaSearchPath.h"
#include "utils/LuaStack.h"

#include <boost/filesystem/operations.hpp>
#include <boost/format.hpp>

#include <cstdio>
#include <cstring>
#include <string_view>

namespace
{

using namespace gdbscript;

constexpr int kHookInstructions = 1000;
constexpr std::string_view kSandboxPrefix = "sandbox:";

// Positions have the form "script:7". `innermost` is empty when no user code is on the stack, and
// `lines` is filled only when descriptions are asked for.
struct UserFrames
{
    std::string innermost;
    std::vector<std::string> lines;
};

// The frames of the user's own code, innermost first: Lua frames with a current line outside the prelude.
UserFrames collectUserFrames(lua_State* state, bool describe)
{
    UserFrames frames;
    lua_Debug info;
    // Level 0 is the C function that is running, guard or errorHandler, so the walk starts with
    // its caller.
    for (int level = 1; lua_getstack(state, level, &info) != 0; ++level)
    {
        // C functions have no current line (-1) and are skipped here.
        if (lua_getinfo(state, "Sln", &info) == 0 || info.currentline <= 0)
            continue;
        // This is the chunk name that runPrelude gives the prelude; the two must stay the same, or
        // prelude lines would show up as the user's.
        if (info.source && std::strcmp(info.source, "=sandbox") == 0)
            continue;
        std::string position = (boost::format("%1%:%2%") % info.short_src % info.currentline).str();
        if (frames.innermost.empty())
            frames.innermost = position;
        if (!describe)
            break;
        std::string description;
        if (info.what && std::strcmp(info.what, "main") == 0)
            description = "in main chunk";
        else if (info.name)
            description = (boost::format("in function '%1%'") % info.name).str();
        else
            description = (boost::format("in function <%1%:%2%>") % info.short_src % info.linedefined).str();
        frames.lines.push_back(position + ": " + description);
    }
    return frames;
}

// Moves `at` past digits and `after`. With "sandbox:12: msg" and `at` 8 it ends at 12, the start
// of "msg". On false `at` may already stand behind the digits, so callers use it only after true.
bool startsWithDigitsThen(std::string_view text, std::size_t& at, std::string_view after)
{
    const std::size_t first = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9')
        ++at;
    if (at == first || text.substr(at, after.size()) != after)
        return false;
    at += after.size();
    return true;
}

// Rewrites the error message on the stack top: the prelude's position goes, a guard renumbers argument
// errors for the script's count and names the gdb function, and the user's innermost line comes first.
void repositionMessage(lua_State* state, bool fromGuard, const char* name)
{
    // A script may raise any value, for instance a table; only strings are rewritten and the rest
    // passes unchanged.
    if (lua_type(state, -1) != LUA_TSTRING)
        return;
    std::string message = luaErrorText(state, -1);
    bool fromSandbox = false;
    if (std::string_view(message).substr(0, kSandboxPrefix.size()) == kSandboxPrefix)
    {
        std::size_t at = kSandboxPrefix.size();
        if (startsWithDigitsThen(message, at, ": "))
        {
            message.erase(0, at);
            fromSandbox = true;
        }
    }
    // An error of the script's own code stays as it is. So does a message that guard has already
    // placed: it now begins with the user's position instead of "sandbox:", and errorHandler does
    // not add a second one.
    if (!fromSandbox && !fromGuard)
        return;
    static constexpr std::string_view kBadArgument = "bad argument #";
    // The C functions read the script's arguments from index 2 on, so their numbers are one too
    // high for the user. For create_binary "bad argument #3 to '?' (...)" becomes "bad argument #2
    // to 'gdb.create_binary' (...)". stol stops at the blank after the digits, so the longer
    // substring does no harm.
    if (name && std::string_view(message).substr(0, kBadArgument.size()) == kBadArgument)
    {
        std::size_t at = kBadArgument.size();
        const std::size_t digits = at;
        if (startsWithDigitsThen(message, at, " to '?'"))
        {
            const long number = std::stol(message.substr(digits, at - digits));
            message = (boost::format("bad argument #%1% to 'gdb.%2%'%3%") % (number - 1) % name %
                       message.substr(at))
                          .str();
        }
    }
    const UserFrames frames = collectUserFrames(state, false);
    if (!frames.innermost.empty())
        message = frames.innermost + ": " + message;
    lua_pop(state, 1);
    lua_pushlstring(state, message.data(), message.size());
}

// Stands in for a C function: upvalue 1 is the function, upvalue 2 its name. The function is slid
// under the arguments and called protected, so that a failure can be reworded while the script's
// frames are still on the stack. On success the stack holds just the results, and their number is
// returned.
int guard(lua_State* state)
{
    lua_pushvalue(state, lua_upvalueindex(1));
    lua_insert(state, 1);
    if (lua_pcall(state, lua_gettop(state) - 1, LUA_MULTRET, 0) == LUA_OK)
        return lua_gettop(state);
    repositionMessage(state, true, lua_tostring(state, lua_upvalueindex(2)));
    return lua_error(state);
}

// lua_pcall calls this before it unwinds the stack, the only moment at which the failing frames
// can still be listed. Upvalue 1 is the host object. With fewer than two user frames the traceback
// stays empty, as runScript left it, since the message already names the single position.
int errorHandler(lua_State* state)
{
    auto* script = static_cast<GdbScript*>(lua_touserdata(state, lua_upvalueindex(1)));
    {
        const UserFrames frames = collectUserFrames(state, true);
        if (frames.lines.size() >= 2)
        {
            script->traceback.clear();
            for (const auto& line : frames.lines)
                script->traceback += (script->traceback.empty() ? "" : "\n") + line;
        }
    }
    repositionMessage(state, false, nullptr);
    return 1;
}

void interruptHook(lua_State* state, lua_Debug*)
{
    // While the request stands, a script that catches this error with pcall meets it again after
    // the next 1000 instructions.
    if (GdbClient::isInterruptRequested())
        luaL_error(state, "%s", kInterrupted);
}

void registerGuarded(lua_State* state, const char* name, lua_CFunction function)
{
    lua_pushcfunction(state, function);
    // The function and then the name become upvalues 1 and 2, the order in which guard reads them.
    lua_pushstring(state, name);
    lua_pushcclosure(state, guard, 2);
    lua_setglobal(state, name);
}

struct RawFunction
{
    const char* name;
    lua_CFunction function;
};

// In the order the prelude builds the gdb table.
constexpr RawFunction kRawFunctions[] = {
    {"query_target", queryTarget},
    {"read_memory", readMemory},
    {"write_memory", writeMemory},
    {"load_binary", loadBinary},
    {"create_binary", createBinary},
    {"read_register", readRegister},
    {"write_register", writeRegister},
    {"restart", restart},
    {"async_cont", asyncCont},
    {"step", step},
    {"cont", cont},
    {"is_running", isRunning},
    {"remote_command", remoteCommand},
    {"read_object", readObject},
    {"flash_erase", flashErase},
    {"flash_write", flashWrite},
    {"flash_done", flashDone},
    {"emit", emit},
    {"registers", registers},
    {"status", status},
    {"interrupt", interrupt},
    {"set_breakpoint", setBreakpoint},
    {"clear_breakpoint", clearBreakpoint},
    {"set_watchpoint", setWatchpoint},
    {"clear_watchpoint", clearWatchpoint},
    {"run_to", runTo},
    {"run_to_line", noDebugInformation},
    {"backtrace", noDebugInformation},
    {"line_addresses", noDebugInformation},
    {"symbol", symbol},
    {"symbols", symbols},
    {"symbol_at", symbolAt},
    {"read_symbol", noDebugInformation},
    {"members", noDebugInformation},
    {"write_symbol", noDebugInformation},
    {"where", where},
};

// `entries` is appended as it is, so each entry brings its own leading semicolon: directories a
// and b arrive as ";a/?.lua;b/?.lua". A field that is not a string counts as empty.
void appendSearchPath(lua_State* state, const char* field, const std::string& entries)
{
    lua_getglobal(state, "package");
    lua_getfield(state, -1, field);
    std::string path = withoutRelativeSearchEntries(lua_isstring(state, -1) ? lua_tostring(state, -1) : "");
    lua_pop(state, 1);
    path += entries;
    lua_pushlstring(state, path.data(), path.size());
    lua_setfield(state, -2, field);
    lua_pop(state, 1);
}

void runPrelude(lua_State* state)
{
    std::string source;
    decodeBase64(kGdbScriptPreludeBase64, source);
    LuaStackGuard stack(state);
    // The "=" makes Lua show the name as plain "sandbox", which gives the "sandbox:12: " prefix
    // that repositionMessage removes; "t" accepts source text only. A failure is printed to stdout
    // and construction goes on.
    if (luaL_loadbufferx(state, source.data(), source.size(), "=sandbox", "t") != LUA_OK ||
        lua_pcall(state, 0, 0, 0) != LUA_OK)
    {
        const std::string line = "Unable to run script. " + luaErrorText(state, -1) + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
}

} // namespace

GdbScript::GdbScript(const std::vector<std::string>& moduleDirectories, const std::string& programDirectory)
    : programDirectory(programDirectory)
{
    luaState = luaL_newstate();
    // luaState stays null here; runScript then reports the failure and the destructor has nothing
    // to close.
    if (!luaState)
        return;
    exposeLuaApiToModules();
    luaL_openlibs(luaState);
    // This has to follow luaL_openlibs, which would otherwise put the standard print back.
    lua_pushcfunction(luaState, gdbscript::print);
    lua_setglobal(luaState, "print");
    for (const auto& raw : kRawFunctions)
        registerGuarded(luaState, raw.name, raw.function);

    // Lua replaces the "?" by the module name, so a module "foo" is looked for as libKxfoo.so in
    // the program directory.
    appendSearchPath(luaState, "cpath", (boost::format(";%1%/%2%") % programDirectory % "libKx?.so").str());
    std::string paths;
    for (const auto& directory : moduleDirectories)
        paths += (boost::format(";%1%/?.lua") % directory).str();
    appendSearchPath(luaState, "path", paths);

    pushHandle(luaState, *this);
    lua_setglobal(luaState, "instance");
    runPrelude(luaState);
}

GdbScript::~GdbScript()
{
    if (luaState)
        lua_close(luaState);
}

bool GdbScript::loadSymbols(const std::string& path)
{
    boost::system::error_code code;
    const auto state = boost::filesystem::status(path, code);
    if (code || !boost::filesystem::exists(state))
    {
        errorMessage = (boost::format("The symbol file '%1%' does not exist.") % path).str();
        return false;
    }
    // The file is read into an object of its own and handed to elfData only after the last check,
    // so a failure leaves the earlier symbols in use.
    auto image = std::make_unique<ElfData>();
    if (!image->load(boost::filesystem::path(path)))
    {
        errorMessage = (boost::format("Unable to read the symbol file '%1%'. %2%") % path % image->mLastError).str();
        return false;
    }
    std::vector<ElfData::ElfSymbol> found;
    image->getSymbols("", false, found);
    if (found.empty())
    {
        errorMessage = (boost::format("The symbol file '%1%' holds no symbol table.") % path).str();
        return false;
    }
    elfData = std::move(image);
    return true;
}

int GdbScript::runScript(std::shared_ptr<GdbClient> connected, const std::string& source)
{
    if (!luaState)
    {
        errorMessage = "Unable to create the Lua interpreter.";
        return 2;
    }
    client = std::move(connected);
    targetError = false;
    traceback.clear();
    LuaStackGuard stack(luaState);

    lua_pushlightuserdata(luaState, this);
    lua_pushcclosure(luaState, errorHandler, 1);
    // The handler lies below the chunk, and its absolute index stays valid while the chunk is
    // loaded and called.
    const int handler = lua_gettop(luaState);
    int outcome = luaL_loadbufferx(luaState, source.data(), source.size(), "=script", "t");
    // The hook first fires after 1000 instructions, so a short script could run to its end despite
    // a request that is already raised. The compiled chunk is replaced by the message, which
    // leaves the stack as a failed call would.
    if (outcome == LUA_OK && GdbClient::isInterruptRequested())
    {
        lua_pop(luaState, 1);
        lua_pushstring(luaState, kInterrupted);
        outcome = LUA_ERRRUN;
    }
    else if (outcome == LUA_OK)
    {
        lua_sethook(luaState, interruptHook, LUA_MASKCOUNT, kHookInstructions);
        outcome = lua_pcall(luaState, 0, 0, handler);
        lua_sethook(luaState, nullptr, 0, 0);
    }
    // The host gives up its share of the client on success and failure alike.
    client.reset();
    if (outcome == LUA_OK)
        return 0;

    // The error value is still on the stack top. Strings and numbers become the message; for
    // others, such as a table, only the type is named.
    const int type = lua_type(luaState, -1);
    if (type == LUA_TSTRING || type == LUA_TNUMBER)
        errorMessage = luaErrorText(luaState, -1);
    else
        errorMessage =
            (boost::format("The script raised an error value of type %1%.") % lua_typename(luaState, type)).str();
    return targetError ? 1 : 2;
}
