/*
 * Reads device tables out of the engine's Lua modules and turns them into C++ structures. Both
 * public peripheral queries go through forEachPeripheral, which walks the module's list and hands
 * each table entry to a callback; flasherFootprint first selects the device, then calls a module
 * function and unpacks the table it returns. They share the interpreter's value stack, so the code
 * depends on exact stack heights: whatever a step pushes has to be popped before the next relative
 * index is used.
 */
#include "security/seccfg_gen/LuaSeccfgGen.h"

#include "utils/LuaSearchPath.h"
#include "utils/LuaStack.h"

#include <lua.hpp>

#include <algorithm>
#include <functional>

// The device-table queries: flash-kernel footprints and the peripheral list of the engine's modules.

namespace {

// A missing field, or one that is no integer, reads as 0, because lua_tointeger gives 0 for such
// values; the result is then cut to 32 bits.
uint32_t addressField(lua_State* state, int table, const char* name)
{
    lua_getfield(state, table, name);
    const auto value = static_cast<uint32_t>(lua_tointeger(state, -1));
    lua_pop(state, 1);
    return value;
}

} // namespace

// Clears `out` first and fills it only at the very end, so a caller sees an empty footprint after
// any failure.
bool LuaSeccfgGen::flasherFootprint(const std::string& kernel, bool debugConsole, SecurityFlasherFootprint& out)
{
    out = SecurityFlasherFootprint{};
    if (notReady())
        return false;
    // The guard puts the stack back on return, so the early exits below pop nothing themselves.
    LuaStackGuard guard(mState);
    const int top = lua_gettop(mState);

    if (!device.empty())
    {
        if (!requireModule("dev_ram"))
            return false;
        lua_getfield(mState, -1, "select");
        lua_pushlstring(mState, device.data(), device.size());
        // Two results are kept: a success flag at -2 and a reason at -1. A Lua error fails the
        // call itself, while a refused device comes back as a false flag.
        if (!protectedCall(1, 2, "dev_ram.select: "))
            return false;
        if (!lua_toboolean(mState, -2))
        {
            // Building a std::string from the null that lua_tostring gives for nil would be
            // undefined, hence the type test.
            const std::string reason = lua_type(mState, -1) == LUA_TSTRING ? lua_tostring(mState, -1) : "";
            return fail("Unknown device \"" + device + "\": " + reason + ".");
        }
        lua_settop(mState, top);
    }

    if (!requireModule("dev_flasher"))
        return false;
    lua_getfield(mState, -1, "footprint");
    if (!lua_isfunction(mState, -1))
        return fail("dev_flasher.footprint is not a function.");
    // An empty name is passed as nil, which asks for the default kernel.
    if (kernel.empty())
        lua_pushnil(mState);
    else
        lua_pushlstring(mState, kernel.data(), kernel.size());
    lua_pushboolean(mState, debugConsole);
    if (!protectedCall(2, 1, "dev_flasher.footprint: "))
        return false;
    if (!lua_istable(mState, -1))
        return fail("unknown flash kernel \"" + kernel + "\".");

    // An absolute index, because the fields pushed below shift every negative one.
    const int table = lua_gettop(mState);
    SecurityFlasherFootprint footprint;
    footprint.id = luaStringField(mState, table, "id");
    footprint.description = luaStringField(mState, table, "description");
    footprint.ramopen_start = addressField(mState, table, "ramopen_start");
    footprint.ramopen_end = addressField(mState, table, "ramopen_end");
    // lua_getfield pushes a value even when the field is missing, so the pop after this block runs
    // in both cases.
    if (lua_getfield(mState, table, "regions") == LUA_TTABLE)
    {
        const lua_Unsigned count = lua_rawlen(mState, -1);
        for (lua_Unsigned i = 1; i <= count; ++i)
        {
            // An entry that is not a table is skipped, but its value was still pushed and is
            // popped below.
            if (lua_rawgeti(mState, -1, static_cast<lua_Integer>(i)) == LUA_TTABLE)
            {
                const int entry = lua_gettop(mState);
                SecurityFlasherRegion region;
                region.name = luaStringField(mState, entry, "name");
                region.start = addressField(mState, entry, "start");
                region.end = addressField(mState, entry, "end");
                lua_getfield(mState, entry, "execute");
                region.execute = lua_toboolean(mState, -1) != 0;
                lua_pop(mState, 1);
                footprint.regions.push_back(std::move(region));
            }
            lua_pop(mState, 1);
        }
    }
    lua_pop(mState, 1);
    if (lua_getfield(mState, table, "peripherals") == LUA_TTABLE)
    {
        const lua_Unsigned count = lua_rawlen(mState, -1);
        for (lua_Unsigned i = 1; i <= count; ++i)
        {
            if (lua_rawgeti(mState, -1, static_cast<lua_Integer>(i)) == LUA_TTABLE)
            {
                const int entry = lua_gettop(mState);
                // The end is stored as the module gives it, unlike in peripheralExtents, which
                // subtracts one.
                footprint.peripherals.push_back({luaStringField(mState, entry, "name"), addressField(mState, entry, "start"),
                                                 addressField(mState, entry, "end")});
            }
            lua_pop(mState, 1);
        }
    }
    lua_pop(mState, 1);
    out = std::move(footprint);
    return true;
}

// The callback gets the absolute index of an entry at the top of the stack and must pop whatever
// it pushes, since the next step expects the list directly below the entry.
bool LuaSeccfgGen::forEachPeripheral(const std::function<void(int entry)>& visit)
{
    if (notReady())
        return false;
    LuaStackGuard guard(mState);
    if (!requireModule("dev_periph"))
        return false;
    if (lua_getfield(mState, -1, "list") != LUA_TTABLE)
        return fail("dev_periph.list is not a table.");
    const lua_Unsigned count = lua_rawlen(mState, -1);
    for (lua_Unsigned i = 1; i <= count; ++i)
    {
        if (lua_rawgeti(mState, -1, static_cast<lua_Integer>(i)) == LUA_TTABLE)
            visit(lua_gettop(mState));
        // Setting the top to -2 pops one value, the entry or the skipped non-table, and brings the
        // list back to the top.
        lua_settop(mState, -2);
    }
    return true;
}

// Names come back in byte order with duplicates kept; on failure the list is empty.
bool LuaSeccfgGen::peripheralNames(std::vector<std::string>& out)
{
    out.clear();
    const bool listed = forEachPeripheral([&](int entry) {
        const int type = lua_getfield(mState, entry, "name");
        // Only strings and numbers convert, so lua_tolstring cannot return null here.
        if (type == LUA_TSTRING || type == LUA_TNUMBER)
        {
            size_t length = 0;
            const char* name = lua_tolstring(mState, -1, &length);
            out.emplace_back(name, length);
        }
        lua_pop(mState, 1);
    });
    std::sort(out.begin(), out.end());
    return listed;
}

bool LuaSeccfgGen::peripheralExtents(std::vector<SecurityPeripheralExtent>& out)
{
    out.clear();
    return forEachPeripheral([&](int entry) {
        SecurityPeripheralExtent extent;
        extent.name = luaStringField(mState, entry, "name");
        if (extent.name.empty())
            return;
        extent.start = addressField(mState, entry, "start");
        // Turns the module's exclusive end into an inclusive one: 0x2000 becomes 0x1FFF.
        extent.end = addressField(mState, entry, "end") - 1;
        out.push_back(std::move(extent));
    });
}
