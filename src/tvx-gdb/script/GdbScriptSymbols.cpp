// The gdb functions over the symbols of the --elf file, and those that would need its debug information.
#include "GdbScriptLibrary.h"
#include "GdbScriptPosition.h"

#include "image/ElfData.h"
#include "tvx-gdb/script/GdbScript.h"

#include <cstdio>

namespace gdbscript
{
namespace
{

void pushSymbolFields(lua_State* state, const ElfData::ElfSymbol& symbol)
{
    // Five fields are set here; the sixth slot is for the "offset" that pushSymbolAt adds.
    lua_createtable(state, 0, 6);
    lua_pushlstring(state, symbol.name.data(), symbol.name.size());
    lua_setfield(state, -2, "name");
    lua_pushinteger(state, symbol.address);
    lua_setfield(state, -2, "address");
    lua_pushinteger(state, symbol.size);
    lua_setfield(state, -2, "size");
    lua_pushboolean(state, symbol.isFunction);
    lua_setfield(state, -2, "is_function");
    lua_pushboolean(state, symbol.isGlobal);
    lua_setfield(state, -2, "is_global");
}

// Pushes the covering symbol with "offset"; false (nothing pushed) when none covers the address.
bool pushSymbolAt(lua_State* state, ElfData& image, std::uint32_t address)
{
    ElfData::ElfSymbol symbol;
    std::uint32_t offset = 0;
    if (!image.getSymbolAt(address, symbol, offset))
        return false;
    pushSymbolFields(state, symbol);
    lua_pushinteger(state, offset);
    lua_setfield(state, -2, "offset");
    return true;
}

// Clears the flag first: a missing file is the script's fault, whatever an earlier call was refused.
ElfData& symbolFile(lua_State* state, GdbScript& script)
{
    script.targetError = false;
    if (!script.elfData)
        luaL_error(state, "%s", kNoSymbols);
    return *script.elfData;
}

} // namespace

// Does nothing without a symbol file or a covering symbol, so readers of the table must expect the
// field to be absent. The table must be on the stack top; once the symbol is pushed it is at -2.
void addPositionFields(lua_State* state, GdbScript& script, std::uint32_t address, const char* prefix)
{
    if (!script.elfData || !pushSymbolAt(state, *script.elfData, address))
        return;
    // Holds prefixes of up to 24 characters; snprintf would cut the field name for a longer one.
    char field[32];
    std::snprintf(field, sizeof field, "%s_symbol", prefix);
    lua_setfield(state, -2, field);
}

// Returns the table of the named symbol, or raises the text that the image left in mLastError. An
// unknown name leaves targetError false, since the target had no part in it.
int symbol(lua_State* state)
{
    GdbScript& script = host(state);
    const char* name = luaL_checkstring(state, 2);
    ElfData& image = symbolFile(state, script);
    script.targetError = false;
    bool found = false;
    {
        // The block ends the life of `entry` before raiseMessage can jump out; both outcomes
        // travel on as a Lua value on the stack.
        ElfData::ElfSymbol entry;
        found = image.getSymbol(name, entry);
        if (found)
            pushSymbolFields(state, entry);
        else
            lua_pushlstring(state, image.mLastError.data(), image.mLastError.size());
    }
    return found ? 1 : raiseMessage(state);
}

// Returns a sequence in the order getSymbols delivers, and an empty table, not nil, when nothing
// matches.
int symbols(lua_State* state)
{
    GdbScript& script = host(state);
    const char* filter = luaL_optstring(state, 2, "");
    bool includeLocals = false;
    if (!lua_isnoneornil(state, 3))
    {
        // Only a real boolean or nil is accepted, since Lua truthiness would read 0 or "false" as
        // true.
        luaL_checktype(state, 3, LUA_TBOOLEAN);
        includeLocals = lua_toboolean(state, 3) != 0;
    }
    ElfData& image = symbolFile(state, script);
    script.targetError = false;
    std::vector<ElfData::ElfSymbol> found;
    // The script asks to include locals, while this parameter asks to leave them out, hence the
    // negation.
    image.getSymbols(filter, !includeLocals, found);
    lua_createtable(state, static_cast<int>(found.size()), 0);
    lua_Integer key = 1;
    for (const auto& entry : found)
    {
        pushSymbolFields(state, entry);
        lua_rawseti(state, -2, key++);
    }
    return 1;
}

// Gives nil for an address that no symbol covers; unlike symbol, it does not treat that as an
// error.
int symbolAt(lua_State* state)
{
    GdbScript& script = host(state);
    const std::uint32_t address = checkAddress(state, 2);
    ElfData& image = symbolFile(state, script);
    script.targetError = false;
    if (!pushSymbolAt(state, image, address))
        lua_pushnil(state);
    return 1;
}

int noDebugInformation(lua_State* state)
{
    // Called only for its check: a call without the handle gets the argument error before the
    // message below.
    host(state);
    return luaL_error(state, "This build of tvx-gdb reads no debug information.");
}

} // namespace gdbscript
