// The gdb functions over program images and flash: a chip model of its own, image files loaded into the
// target, ELF files written from tables of values, and the server's flash requests one at a time.
#include "GdbScriptLibrary.h"
#include "GdbScriptPosition.h"

#include "image/ElfData.h"
#include "image/ProgData.h"
#include "tvx-gdb/GdbChipDefReader.h"
#include "tvx-gdb/GdbClient.h"
#include "tvx-gdb/script/GdbScript.h"

#include <boost/format.hpp>

namespace gdbscript
{
namespace
{

// The same whatever the target: four flash sectors of 16 KiB from 0x8000000.
constexpr const char* kBuiltInDescription =
    "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
    "<target version=\"1.0\"><architecture>arm</architecture></target>";
constexpr const char* kBuiltInMemoryMap =
    "<memory-map><memory type=\"flash\" start=\"0x8000000\" length=\"0x10000\">"
    "<property name=\"blocksize\">0x4000</property></memory></memory-map>";

// Keys up to this limit fit 32 bits, so the cast to std::uint32_t in saveSegments loses nothing.
constexpr lua_Integer kMaxAddress = 0xFFFFFFFFLL;

template <typename Unsigned> bool addValues(ProgData& image, lua_State* state, int index, std::uint32_t address)
{
    return image.addSegment(static_cast<int>(address), tableValues<Unsigned>(state, index));
}

// Writes the checked segments of the table at argument 3 as an ELF file.
bool saveSegments(lua_State* state, GdbScript& script, const char* path, int width, std::string& error)
{
    // Relies on checkSegments having passed the table and on a client being set, and so repeats
    // neither check.
    GdbClient& client = *script.client;
    ProgData image(client.littleEndian, client.lauSize);
    lua_pushnil(state);
    while (lua_next(state, 3) != 0)
    {
        const auto address = static_cast<std::uint32_t>(lua_tointeger(state, -2));
        const int values = lua_gettop(state);
        const bool added = width == 1   ? addValues<std::uint8_t>(image, state, values, address)
                           : width == 2 ? addValues<std::uint16_t>(image, state, values, address)
                                        : addValues<std::uint32_t>(image, state, values, address);
        // Only the value is popped, because lua_next needs the key to find the next pair.
        lua_pop(state, 1);
        if (!added)
        {
            // When the loop is left early no further lua_next takes the key, so it is popped here
            // to leave the stack as it was.
            lua_pop(state, 1);
            error = (boost::format("The segment at 0x%1$x is no whole number of %2%-byte addressable units.") %
                     address % client.lauSize)
                        .str();
            return false;
        }
    }
    ElfData elf(image);
    // 0 means the client knows no machine number, and the ElfData then keeps its own.
    const std::uint16_t machine = client.getTargetElfMachine();
    if (machine != 0)
        elf.setMachine(machine);
    if (!elf.save(boost::filesystem::path(path)))
    {
        error = elf.mLastError.empty() ? (boost::format("Unable to write %1%.") % path).str() : elf.mLastError;
        return false;
    }
    return true;
}

// Raises a Lua error for the first bad segment, before anything is built or written. Such an error
// may leave by a jump that runs no destructors, so the locals here are plain values.
void checkSegments(lua_State* state, int width)
{
    lua_pushnil(state);
    while (lua_next(state, 3) != 0)
    {
        // The value is on top and the key just below. An absolute index keeps pointing at the key
        // while more is pushed.
        const int key = lua_gettop(state) - 1;
        int isInteger = 0;
        const lua_Integer address = lua_tointegerx(state, key, &isInteger);
        // A string key that reads as an integer, such as "4096", passes and is converted the same
        // way in saveSegments, while 1.5 is refused. The wording "bad argument #3 to '?'" is the
        // form that repositionMessage recognises and turns into argument 2 of the gdb function.
        if (!isInteger)
            luaL_error(state, "bad argument #3 to '?' (integer address expected as segment key, got %s)",
                       lua_type(state, key) == LUA_TNUMBER ? "a number without an integer value"
                                                            : luaL_typename(state, key));
        if (address < 0 || address > kMaxAddress)
            luaL_error(state, "bad argument #3 to '?' (segment address %I is out of the range 0 to 0xFFFFFFFF)",
                       address);
        // The key's text for the messages, made from a copy so that lua_next still sees the key.
        lua_pushvalue(state, key);
        const char* segment = luaL_tolstring(state, -1, nullptr);
        if (!lua_istable(state, key + 1))
            luaL_error(state, "bad argument #3 to '?' (table expected for segment [%s], got %s)", segment,
                       luaL_typename(state, key + 1));
        checkIntegerValues(state, key + 1, segment, width);
        // Removes the text, the copy of the key and the value; the key itself stays for lua_next.
        lua_pop(state, 3);
    }
}

} // namespace

int queryTarget(lua_State* state)
{
    GdbScript& script = host(state);
    bool done = false;
    {
        // The inner block ends the reader's life before raiseMessage, since a Lua error may skip
        // destructors. Its error text has been copied to the Lua stack by then. The flash blocks
        // are replaced only when both steps succeed.
        GdbChipDefReader reader;
        done = reader.load(kBuiltInDescription, kBuiltInMemoryMap) &&
               reader.getChipDef(script.chipDef, script.programDirectory);
        if (done)
        {
            script.flashBlocks = reader.flashBlocks();
            lua_pushboolean(state, 1);
        }
        else
            lua_pushlstring(state, reader.errorString.data(), reader.errorString.size());
    }
    return done ? 1 : raiseMessage(state);
}

int loadBinary(lua_State* state)
{
    GdbScript& script = host(state);
    const char* path = luaL_checkstring(state, 2);
    if (!lua_isnoneornil(state, 3) && lua_type(state, 3) != LUA_TSTRING && lua_type(state, 3) != LUA_TNUMBER)
        luaL_typeerror(state, 3, "string");
    // The chip definition comes from queryTarget, so a script has to call that first.
    if (!script.chipDef.hasDefinition())
        return luaL_error(state, "Target unknown.");
    GdbClient& client = targetClient(state, script);
    unsigned int entry = 0;
    bool loaded = false;
    {
        const boost::filesystem::path file(path);
        loaded = client.loadBinary(file, script.chipDef, script.flashBlocks, entry);
    }
    // A failed load gives the script nil instead of an error; success gives the entry address.
    if (loaded)
        lua_pushinteger(state, entry);
    else
        lua_pushnil(state);
    return 1;
}

int createBinary(lua_State* state)
{
    GdbScript& script = host(state);
    const char* path = luaL_checkstring(state, 2);
    luaL_checktype(state, 3, LUA_TTABLE);
    const int width = checkWidth(state, 4);
    // All argument checks come before saveSegments creates its image and strings, which a Lua
    // error could leave undestroyed.
    checkSegments(state, width);
    targetClient(state, script);
    bool saved = false;
    {
        std::string error;
        saved = saveSegments(state, script, path, width, error);
        if (saved)
            lua_pushboolean(state, 1);
        else
        {
            lua_pushboolean(state, 0);
            lua_pushlstring(state, error.data(), error.size());
        }
    }
    // The script gets true alone, or false followed by the error text.
    return saved ? 1 : 2;
}

int flashErase(lua_State* state)
{
    GdbScript& script = host(state);
    const std::uint32_t address = checkAddress(state, 2);
    const std::uint32_t length = checkAddress(state, 3);
    lua_pushboolean(state, targetClient(state, script).flashErase(address, length));
    return 1;
}

int flashWrite(lua_State* state)
{
    GdbScript& script = host(state);
    const std::uint32_t address = checkAddress(state, 2);
    luaL_checktype(state, 3, LUA_TTABLE);
    // Each value is checked as one byte wide before the vector is built, so no Lua error arises
    // from a bad value while the vector exists.
    checkIntegerValues(state, 3, nullptr, 1);
    GdbClient& client = targetClient(state, script);
    bool written = false;
    {
        written = client.flashWrite(address, tableValues<std::uint8_t>(state, 3));
    }
    lua_pushboolean(state, written);
    return 1;
}

int flashDone(lua_State* state)
{
    GdbScript& script = host(state);
    // The flash functions do not call one another, so the script itself issues erase, write and
    // done; each hands back the client's answer as a boolean.
    lua_pushboolean(state, targetClient(state, script).flashDone());
    return 1;
}

} // namespace gdbscript
