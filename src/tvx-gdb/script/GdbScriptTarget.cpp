// The gdb functions that reach the target: memory, registers, run control, breakpoints and watchpoints,
// monitor commands, the server's status and the position of the program counter.
#include "GdbScriptLibrary.h"
#include "GdbScriptPosition.h"

#include "image/ElfData.h"
#include "tvx-gdb/GdbClient.h"
#include "tvx-gdb/script/GdbScript.h"
#include "tvx-gdb/script/GdbScriptJson.h"

#include <boost/algorithm/string/trim.hpp>
#include <boost/json/parse.hpp>

#include <cstdarg>
#include <cstdio>

namespace gdbscript
{
namespace
{

// Limits bytes, not values: at width 4 a read may ask for 4194304 values, at width 1 for 16777216.
constexpr std::uint64_t kMaxReadBytes = 16u * 1024 * 1024;

// Reads everything before it creates the table, so a refused read pushes nothing. `count` is in
// units of the element type, not bytes.
template <typename Unsigned> bool pushMemoryOf(lua_State* state, GdbClient& client, std::uint32_t address,
                                               std::uint32_t count)
{
    std::vector<Unsigned> values;
    if (!client.readMemory(address, count, values))
        return false;
    lua_createtable(state, static_cast<int>(values.size()), 0);
    lua_Integer key = 1;
    for (const Unsigned value : values)
    {
        lua_pushinteger(state, static_cast<lua_Integer>(value));
        lua_rawseti(state, -2, key++);
    }
    return true;
}

// Any width other than 1 or 2 is taken as 4, so checkWidth must have run before. The same holds
// for writeValues.
bool pushMemory(lua_State* state, GdbClient& client, std::uint32_t address, std::uint32_t count, int width)
{
    if (width == 1)
        return pushMemoryOf<std::uint8_t>(state, client, address, count);
    if (width == 2)
        return pushMemoryOf<std::uint16_t>(state, client, address, count);
    return pushMemoryOf<std::uint32_t>(state, client, address, count);
}

// Takes the values from argument 3 itself, which checkIntegerValues must have accepted at the same
// width.
bool writeValues(lua_State* state, GdbClient& client, std::uint32_t address, int width)
{
    if (width == 1)
        return client.writeMemory(address, tableValues<std::uint8_t>(state, 3), false);
    if (width == 2)
        return client.writeMemory(address, tableValues<std::uint16_t>(state, 3));
    return client.writeMemory(address, tableValues<std::uint32_t>(state, 3));
}

bool lookUpRegister(GdbClient& client, const char* name, unsigned int& number)
{
    const auto& names = client.getRegisterMap();
    const auto found = names.find(name);
    if (found == names.end())
        return false;
    number = found->second;
    return true;
}

// The register of argument 2 and, pushed, the text that shows it in messages.
unsigned int resolveRegister(lua_State* state, GdbClient& client)
{
    // Tests the actual type, so the string "5" is looked up as a register name and only a real
    // number counts as a register number.
    if (lua_type(state, 2) == LUA_TNUMBER)
    {
        const std::uint32_t number = checkAddress(state, 2);
        char shown[16];
        std::snprintf(shown, sizeof shown, "0x%x", number);
        // Number 16 shows as "0x10". The text stays on the stack top, where readRegister and
        // writeRegister fetch it with index -1 for their messages.
        lua_pushstring(state, shown);
        return number;
    }
    const char* name = luaL_checkstring(state, 2);
    unsigned int number = 0;
    if (!lookUpRegister(client, name, number))
        luaL_error(state, "No such register: %s", name);
    lua_pushstring(state, name);
    return number;
}

// What the status command answered, parsed; null for text that is not JSON.
bool queryStatus(GdbClient& client, boost::json::value& document)
{
    std::string reply;
    if (!client.remoteCommand("status-json", reply))
        return false;
    // With an error_code, parse reports malformed text through `code` instead of throwing an
    // exception through Lua's C frames.
    boost::system::error_code code;
    document = boost::json::parse(reply, code);
    if (code)
        document = nullptr;
    return true;
}

// False as well for a document that is no object or has no text under "state". A true result
// therefore proves that the document is an object.
bool stateIs(const boost::json::value& document, std::initializer_list<const char*> states)
{
    if (!document.is_object())
        return false;
    const auto* state = document.get_object().if_contains("state");
    if (!state || !state->is_string())
        return false;
    for (const char* each : states)
        if (state->get_string() == each)
            return true;
    return false;
}

// Expects the status table on the stack top and adds "pc", "pc_symbol" and "watch_symbol" as far
// as they can be found. It never raises for a missing piece, so the status itself still reaches
// the script.
void addStoppedPosition(lua_State* state, GdbScript& script, GdbClient& client, const boost::json::value& document)
{
    // The program counter is read only from a target that reports itself stopped. stateIs also
    // guarantees the object that get_object needs further down.
    if (!script.elfData || !stateIs(document, {"halted", "breakpoint"}))
        return;
    std::uint32_t pc = 0;
    if (!readProgramCounter(client, pc))
        return;
    lua_pushinteger(state, pc);
    lua_setfield(state, -2, "pc");
    addPositionFields(state, script, pc, "pc");
    const auto* watch = document.get_object().if_contains("watch_pc");
    if (watch && watch->is_int64())
        addPositionFields(state, script, static_cast<std::uint32_t>(watch->get_int64()), "watch");
}

// Stops a target that runs on its own, so that a breakpoint can be placed; a status that cannot be read is
// left alone.
bool haltIfRunning(GdbClient& client)
{
    boost::json::value document;
    if (!queryStatus(client, document) || !stateIs(document, {"running", "free-running"}))
        return true;
    std::string reply;
    return client.remoteCommand("halt", reply);
}

// Returns the number of Lua results, so that callers can return the call directly.
int pushBoolean(lua_State* state, bool value)
{
    lua_pushboolean(state, value);
    return 1;
}

} // namespace

// Raises without touching targetError, so callers fetch the client before they clear the flag for
// their own request.
GdbClient& targetClient(lua_State* state, GdbScript& script)
{
    if (!script.client)
        luaL_error(state, "No target is connected.");
    return *script.client;
}

// Needed because Lua's own formatter has no hexadecimal conversion such as %08x. The text lives in
// a plain array, which needs no destructor when raiseMessage jumps out, and is cut at 511
// characters.
int raiseFormat(lua_State* state, const char* format, ...)
{
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    lua_pushstring(state, text);
    return raiseMessage(state);
}

// `pc` is written only on success; a target description without a register "PC" counts as failure.
bool readProgramCounter(GdbClient& client, std::uint32_t& pc)
{
    unsigned int number = 0;
    unsigned int value = 0;
    if (!lookUpRegister(client, "PC", number) || !client.readRegister(number, value))
        return false;
    pc = value;
    return true;
}

int readMemory(lua_State* state)
{
    GdbScript& script = host(state);
    const std::uint32_t address = checkAddress(state, 2);
    const std::uint32_t count = checkAddress(state, 3);
    const int width = checkWidth(state, 4);
    // Multiplied in 64 bits, because 0xFFFFFFFF values of 4 bytes come to 17179869180, which would
    // wrap in 32.
    if (std::uint64_t{count} * static_cast<std::uint64_t>(width) > kMaxReadBytes)
        luaL_argerror(state, 3,
                      lua_pushfstring(state, "%I values of %d bytes exceed the 16 MiB one read returns",
                                      static_cast<lua_Integer>(count), width));
    GdbClient& client = targetClient(state, script);
    // The flag separates a refusal by the target from a mistake in the script: cleared before the
    // request, set only when the target fails it. The functions below that raise on a refusal keep
    // to this order.
    script.targetError = false;
    // The vector of values lives and dies inside this call, so none is left when raiseFormat jumps
    // out.
    if (pushMemory(state, client, address, count, width))
        return 1;
    script.targetError = true;
    return raiseFormat(state, "Cannot access memory at address 0x%08x", address);
}

int writeMemory(lua_State* state)
{
    GdbScript& script = host(state);
    const std::uint32_t address = checkAddress(state, 2);
    luaL_checktype(state, 3, LUA_TTABLE);
    const int width = checkWidth(state, 4);
    // Checks the whole table before the first write, so a bad element late in the sequence cannot
    // leave memory half written.
    checkIntegerValues(state, 3, nullptr, width);
    // An empty table succeeds without a connected target, but only after its arguments have passed
    // the checks.
    if (lua_rawlen(state, 3) == 0)
        return 0;
    GdbClient& client = targetClient(state, script);
    script.targetError = false;
    if (writeValues(state, client, address, width))
        return 0;
    script.targetError = true;
    // The client records where the write stopped. If that is the start address, nothing was
    // written. With a start of 0x1000 and a stop at 0x1008, the message says that the units from
    // 0x00001000 up to 0x00001008 were written.
    const std::uint32_t stop = client.writeStopAddress;
    if (stop == address)
        return raiseFormat(state, "Cannot access memory at address 0x%08x", address);
    return raiseFormat(state, "Cannot access memory at address 0x%08x; the units from 0x%08x up to it were written",
                       stop, address);
}

// Unlike the boolean run controls below, a refused register read raises. The text that
// resolveRegister pushed is still on the stack top at that point.
int readRegister(lua_State* state)
{
    GdbScript& script = host(state);
    GdbClient& client = targetClient(state, script);
    const unsigned int number = resolveRegister(state, client);
    script.targetError = false;
    unsigned long value = 0;
    if (client.readRegister(number, value))
    {
        lua_pushinteger(state, static_cast<lua_Integer>(value));
        return 1;
    }
    script.targetError = true;
    return luaL_error(state, "Cannot access register %s", lua_tostring(state, -1));
}

int writeRegister(lua_State* state)
{
    GdbScript& script = host(state);
    GdbClient& client = targetClient(state, script);
    const unsigned int number = resolveRegister(state, client);
    const lua_Integer value = luaL_checkinteger(state, 3);
    // A size of zero, over 64 or not in whole bytes is replaced by 32, since the write needs a
    // byte count.
    unsigned int bits = client.getRegisterBits(number);
    if (bits == 0 || bits > 64 || bits % 8 != 0)
        bits = 32;
    // Accepts signed and unsigned readings: 32 bits allow -2147483648 to 4294967295. At 64 bits
    // every Lua integer fits, and the shift for `high` would be out of range.
    if (bits < 64)
    {
        const lua_Integer low = -(lua_Integer{1} << (bits - 1));
        const lua_Integer high = (lua_Integer{1} << bits) - 1;
        if (value < low || value > high)
            return luaL_error(state, "The value %I does not fit the %d-bit register %s.", value,
                              static_cast<int>(bits), lua_tostring(state, -1));
    }
    script.targetError = false;
    if (client.writeRegister(number, static_cast<unsigned long>(value), bits / 8))
        return 0;
    script.targetError = true;
    return luaL_error(state, "Cannot access register %s", lua_tostring(state, -1));
}

// Passes the client's answer on as a boolean, as asyncCont, step, isRunning and interrupt do too.
// A script must test the result, because a failure raises nothing and leaves targetError as it
// was.
int restart(lua_State* state)
{
    GdbScript& script = host(state);
    return pushBoolean(state, targetClient(state, script).restart());
}

int asyncCont(lua_State* state)
{
    GdbScript& script = host(state);
    return pushBoolean(state, targetClient(state, script).asyncCont());
}

int step(lua_State* state)
{
    GdbScript& script = host(state);
    return pushBoolean(state, targetClient(state, script).step());
}

int isRunning(lua_State* state)
{
    GdbScript& script = host(state);
    return pushBoolean(state, targetClient(state, script).isRunning());
}

int interrupt(lua_State* state)
{
    GdbScript& script = host(state);
    return pushBoolean(state, targetClient(state, script).interrupt());
}

// True when the client reports success. On failure a requested interrupt is tested first, so
// Ctrl-C ends the script with its own message even if the client is also out of step; any
// remaining failure comes back as false.
int cont(lua_State* state)
{
    GdbScript& script = host(state);
    const std::uint32_t timeout = checkTimeout(state, 2);
    GdbClient& client = targetClient(state, script);
    if (client.cont(timeout))
        return pushBoolean(state, true);
    if (GdbClient::isInterruptRequested())
        return luaL_error(state, "%s", kInterrupted);
    if (client.isOutOfStep())
        return luaL_error(state, "The run ended without a stop reply.");
    return pushBoolean(state, false);
}

int remoteCommand(lua_State* state)
{
    GdbScript& script = host(state);
    const char* command = luaL_checkstring(state, 2);
    GdbClient& client = targetClient(state, script);
    script.targetError = false;
    bool answered = false;
    {
        std::string reply;
        answered = client.remoteCommand(command, reply);
        if (!answered)
            boost::algorithm::trim(reply);
        if (answered)
            lua_pushlstring(state, reply.data(), reply.size());
        else if (reply.empty())
            lua_pushfstring(state, "Remote command failed: %s", command);
        else
            lua_pushfstring(state, "Remote command failed: %s (%s)", command, reply.c_str());
    }
    if (answered)
        return 1;
    script.targetError = true;
    return raiseMessage(state);
}

// An object that cannot be read gives nil instead of an error, so a script can probe for what the
// server offers.
int readObject(lua_State* state)
{
    GdbScript& script = host(state);
    const char* object = luaL_checkstring(state, 2);
    const char* annex = luaL_optstring(state, 3, "");
    GdbClient& client = targetClient(state, script);
    std::string data;
    if (client.readObject(object, annex, data))
        lua_pushlstring(state, data.data(), data.size());
    else
        lua_pushnil(state);
    return 1;
}

// Maps each name to its number; readRegister and writeRegister accept either of the two.
int registers(lua_State* state)
{
    GdbScript& script = host(state);
    GdbClient& client = targetClient(state, script);
    const auto& names = client.getRegisterMap();
    lua_createtable(state, 0, static_cast<int>(names.size()));
    for (const auto& [name, number] : names)
    {
        lua_pushinteger(state, number);
        lua_setfield(state, -2, name.c_str());
    }
    return 1;
}

int status(lua_State* state)
{
    GdbScript& script = host(state);
    GdbClient& client = targetClient(state, script);
    script.targetError = false;
    // Carries the result out of the block, so that the JSON document is destroyed before an error
    // is raised.
    enum
    {
        Pushed,
        NoStatus,
        NotJson
    } outcome = Pushed;
    {
        boost::json::value document;
        if (!queryStatus(client, document))
            outcome = NoStatus;
        else if (document.is_null())
            outcome = NotJson;
        else
        {
            jsonToLua(state, document);
            // Only a table can take the position fields; a bare JSON number or text is returned as
            // it is.
            if (lua_istable(state, -1))
                addStoppedPosition(state, script, client, document);
        }
    }
    if (outcome == Pushed)
        return 1;
    if (outcome == NoStatus)
    {
        script.targetError = true;
        return luaL_error(state, "The GDB server does not report a machine-readable status.");
    }
    // targetError stays false here: the server did answer, but with text that could not be used. A
    // reply of plain null ends here as well.
    return luaL_error(state, "The status reply is not valid JSON.");
}

// Returns nothing on success and raises on a refusal, so a script need not test a result.
// clearBreakpoint does the same.
int setBreakpoint(lua_State* state)
{
    GdbScript& script = host(state);
    const std::uint32_t address = checkAddress(state, 2);
    GdbClient& client = targetClient(state, script);
    script.targetError = false;
    if (client.setBreakpoint(address))
        return 0;
    script.targetError = true;
    return raiseFormat(state, "Cannot set a breakpoint at 0x%08x", address);
}

int clearBreakpoint(lua_State* state)
{
    GdbScript& script = host(state);
    const std::uint32_t address = checkAddress(state, 2);
    GdbClient& client = targetClient(state, script);
    script.targetError = false;
    if (client.clearBreakpoint(address))
        return 0;
    script.targetError = true;
    return raiseFormat(state, "Cannot clear the breakpoint at 0x%08x", address);
}

namespace
{

// The order matters: changeWatchpoint derives the client's code from the index. The null pointer
// ends the list for luaL_checkoption, which refuses other words.
constexpr const char* kWatchKinds[] = {"write", "read", "access", nullptr};

int changeWatchpoint(lua_State* state, bool set)
{
    GdbScript& script = host(state);
    const std::uint32_t address = checkAddress(state, 2);
    const std::uint32_t length = checkAddress(state, 3);
    const int kind = luaL_checkoption(state, 4, "write", kWatchKinds);
    GdbClient& client = targetClient(state, script);
    script.targetError = false;
    // write, read and access become 2, 3 and 4, the numbers of the Z2, Z3 and Z4 packets in the
    // GDB remote protocol.
    const unsigned int code = static_cast<unsigned int>(kind) + 2;
    if (!set)
    {
        if (client.clearWatchpoint(address, length, code))
            return 0;
        script.targetError = true;
        return raiseFormat(state, "Cannot clear the %s watchpoint at 0x%08x.", kWatchKinds[kind], address);
    }
    // Filled in by the client, so that a kind the target lacks gets a different message from a
    // range or comparator problem.
    bool supported = true;
    if (client.setWatchpoint(address, length, code, supported))
        return 0;
    script.targetError = true;
    if (!supported)
        return raiseFormat(state, "The target offers no %s watchpoints.", kWatchKinds[kind]);
    return raiseFormat(state,
                       "Cannot set a %s watchpoint of %u bytes at 0x%08x: the range must be a power of two bytes "
                       "long and aligned to its length, and comparators must be free.",
                       kWatchKinds[kind], length, address);
}

} // namespace

int setWatchpoint(lua_State* state)
{
    return changeWatchpoint(state, true);
}

int clearWatchpoint(lua_State* state)
{
    return changeWatchpoint(state, false);
}

// Runs to a temporary breakpoint and returns whether the target stopped there, followed by the
// program counter if it can be read. The order is fixed: stop the target, set the breakpoint, run,
// wait, clear the breakpoint. Once the breakpoint is set, each way out tries to clear it first.
int runTo(lua_State* state)
{
    GdbScript& script = host(state);
    const std::uint32_t address = checkAddress(state, 2);
    const std::uint32_t timeout = checkTimeout(state, 3);
    GdbClient& client = targetClient(state, script);
    script.targetError = false;
    // A run that this client started is ended with interrupt. Only when there is none is the
    // server asked whether the target runs on its own.
    if (client.isRunning())
    {
        if (!client.interrupt())
        {
            script.targetError = true;
            return luaL_error(state, "Cannot stop the outstanding run before setting the breakpoint.");
        }
    }
    else if (!haltIfRunning(client))
    {
        script.targetError = true;
        return luaL_error(state, "Cannot halt the running target before setting the breakpoint.");
    }
    if (!client.setBreakpoint(address))
    {
        script.targetError = true;
        return raiseFormat(state, "Cannot set a breakpoint at 0x%08x", address);
    }
    if (!client.asyncCont())
    {
        // The result is not looked at, because the failed start is the error the script should
        // hear about.
        client.clearBreakpoint(address);
        script.targetError = true;
        return luaL_error(state, "Cannot run the target.");
    }
    // Timeout 0 becomes the latest possible time point, so the wait has no practical limit;
    // otherwise the time counts from here, after the halt and the breakpoint setup.
    const auto deadline = timeout == 0 ? GdbClient::Clock::time_point::max()
                                       : GdbClient::Clock::now() + std::chrono::milliseconds(timeout);
    std::uint32_t pc = 0;
    if (client.waitForRunEnd(deadline, true))
    {
        // Read before clearBreakpoint makes its own request, so that the answer belongs to the run
        // that just ended.
        const bool stopped = client.lastRunStopped();
        if (!client.clearBreakpoint(address))
        {
            script.targetError = true;
            return raiseFormat(state, "Cannot clear the breakpoint at 0x%08x", address);
        }
        if (!stopped)
        {
            script.targetError = true;
            return luaL_error(state, "Cannot run the target.");
        }
        if (!readProgramCounter(client, pc))
            return pushBoolean(state, true);
        // The target may have stopped elsewhere: with 0x1000 requested and a stop at 0x2000, the
        // script gets false and 0x2000.
        lua_pushboolean(state, pc == address);
        lua_pushinteger(state, pc);
        return 2;
    }
    // The run did not end in time. The target is stopped first, then the breakpoint is removed,
    // and the first result is false whatever the program counter turns out to be.
    client.interrupt();
    if (!client.clearBreakpoint(address))
    {
        script.targetError = true;
        return raiseFormat(state, "Cannot clear the breakpoint at 0x%08x", address);
    }
    lua_pushboolean(state, false);
    if (!readProgramCounter(client, pc))
        return 1;
    lua_pushinteger(state, pc);
    return 2;
}

// Needs both a symbol file and a target, and tests for the file first. "pc" is always in the
// returned table; "function" and "offset" are there only when a symbol covers the address.
int where(lua_State* state)
{
    GdbScript& script = host(state);
    script.targetError = false;
    if (!script.elfData)
        return luaL_error(state, "%s", kNoSymbols);
    GdbClient& client = targetClient(state, script);
    std::uint32_t pc = 0;
    if (!readProgramCounter(client, pc))
    {
        script.targetError = true;
        return luaL_error(state, "The target does not report a program counter.");
    }
    lua_createtable(state, 0, 3);
    lua_pushinteger(state, pc);
    lua_setfield(state, -2, "pc");
    // Created after the last explicit raise, since a jump out of the function would skip its
    // destructor.
    ElfData::ElfSymbol symbol;
    std::uint32_t offset = 0;
    if (script.elfData->getSymbolAt(pc, symbol, offset))
    {
        lua_pushlstring(state, symbol.name.data(), symbol.name.size());
        lua_setfield(state, -2, "function");
        lua_pushinteger(state, offset);
        lua_setfield(state, -2, "offset");
    }
    return 1;
}

} // namespace gdbscript
