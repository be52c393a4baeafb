/*
 * Ties a Lua state to its GdbScript and supplies the argument checks and error raising that the
 * gdb functions share. pushHandle must run before any function that calls host, because it stores
 * the owner's pointer both in the state's extra space and in the handle, and host accepts a handle
 * only if the two agree. The check functions raise on bad input and otherwise return a value
 * already narrowed to its range. For sequences, checkIntegerValues comes first and tableValues
 * then copies without checking again.
 */
#include "GdbScriptLibrary.h"

#include "tvx-gdb/script/GdbScript.h"

#include <cstring>

namespace gdbscript
{
namespace
{

constexpr lua_Integer kMaxUnsigned32 = 0xFFFFFFFFLL;

// The host of the state, kept where no script can reach it.
GdbScript*& stateHost(lua_State* state)
{
    return *static_cast<GdbScript**>(lua_getextraspace(state));
}

// The key's text as tostring gives it, pushed on the stack.
const char* keyText(lua_State* state, int index)
{
    return luaL_tolstring(state, index, nullptr);
}

} // namespace

GdbScript& host(lua_State* state)
{
    // The handle must be the host's own block: a script can give any userdata the handle's metatable
    // through the debug library, but not the host's address as its contents.
    auto* block = static_cast<GdbScript**>(luaL_testudata(state, 1, kHandleMetatable));
    // luaL_testudata returns null for a foreign value instead of raising, so a wrong type, a state
    // without a host and a foreign pointer all end in the same argument error.
    GdbScript* owner = stateHost(state);
    if (!block || !owner || *block != owner)
        luaL_argerror(state, 1, "the tvx-gdb instance expected");
    return *owner;
}

// The handle holds a plain pointer and owns nothing, so `script` must outlive the use of the
// state. Lua copies the extra space of the main thread into each new coroutine, so `state` should
// be the main thread for coroutines to find the host as well.
void pushHandle(lua_State* state, GdbScript& script)
{
    static_assert(LUA_EXTRASPACE >= sizeof(GdbScript*), "the host pointer lives in the extra space");
    stateHost(state) = &script;
    auto* block = static_cast<GdbScript**>(lua_newuserdatauv(state, sizeof(GdbScript*), 0));
    *block = &script;
    luaL_newmetatable(state, kHandleMetatable);
    lua_pushliteral(state, "tvx-gdb instance");
    // With this field set, getmetatable in a script returns the text instead of the table, and
    // setmetatable refuses to replace it.
    lua_setfield(state, -2, "__metatable");
    lua_setmetatable(state, -2);
}

int raiseMessage(lua_State* state)
{
    // Level 1 is the caller of the running C function, so the message begins with the script's
    // position. The insert puts that prefix below the message, which gives lua_concat the right
    // order.
    luaL_where(state, 1);
    lua_insert(state, -2);
    lua_concat(state, 2);
    return lua_error(state);
}

int raiseText(lua_State* state, const std::string& message)
{
    lua_pushlstring(state, message.data(), message.size());
    return raiseMessage(state);
}

// Also used for counts, lengths and register numbers. The test is done in 64 bits before the cast,
// so -1 is refused instead of turning into 0xFFFFFFFF.
std::uint32_t checkAddress(lua_State* state, int index)
{
    const lua_Integer value = luaL_checkinteger(state, index);
    if (value < 0 || value > kMaxUnsigned32)
        luaL_argerror(state, index, lua_pushfstring(state, "%I is out of the range 0 to 0xFFFFFFFF", value));
    return static_cast<std::uint32_t>(value);
}

// A missing or nil argument gives 0, which stands for no limit.
std::uint32_t checkTimeout(lua_State* state, int index)
{
    const lua_Integer value = luaL_optinteger(state, index, 0);
    if (value < 0 || value > kMaxUnsigned32)
        luaL_argerror(state, index,
                      lua_pushfstring(state, "timeout %I ms is out of the range 0 (no limit) to 4294967295", value));
    return static_cast<std::uint32_t>(value);
}

int checkWidth(lua_State* state, int index)
{
    const lua_Integer width = luaL_optinteger(state, index, 1);
    if (width != 1 && width != 2 && width != 4)
        luaL_error(state, "Invalid data width: %I", width);
    return static_cast<int>(width);
}

void checkIntegerValues(lua_State* state, int index, const char* segment, int width)
{
    index = lua_absindex(state, index);
    const lua_Integer n = static_cast<lua_Integer>(lua_rawlen(state, index));
    // The range takes in both the signed and the unsigned reading of a unit: width 1 allows -128
    // to 255, width 2 allows -32768 to 65535.
    const lua_Integer low = -(lua_Integer{1} << (8 * width - 1));
    const lua_Integer high = (lua_Integer{1} << (8 * width)) - 1;
    lua_Integer keys = 0;
    lua_pushnil(state);
    while (lua_next(state, index) != 0)
    {
        const int key = lua_gettop(state) - 1;
        const int value = key + 1;
        // Lua stores float keys with an integer value as integers, so lua_isinteger finds every
        // possible position. Other keys become 0, which the next test refuses.
        const lua_Integer position = lua_isinteger(state, key) ? lua_tointeger(state, key) : 0;
        if (position < 1 || position > n)
        {
            if (segment)
                luaL_error(state, "bad argument #3 to '?' (sequence 1..n expected for segment [%s], got key [%s])",
                           segment, keyText(state, key));
            luaL_error(state, "bad argument #3 to '?' (sequence 1..n expected, got key [%s])", keyText(state, key));
        }
        int isInteger = 0;
        // Accepts whatever Lua converts to an integer, such as 3.0 or "12", without changing the
        // element; tableValues converts in the same way.
        const lua_Integer number = lua_tointegerx(state, value, &isInteger);
        if (!isInteger)
        {
            const char* kind =
                lua_type(state, value) == LUA_TNUMBER ? "a number without an integer value" : luaL_typename(state, value);
            if (segment)
                luaL_error(state, "bad argument #3 to '?' (integer expected for element [%I] of segment [%s], got %s)",
                           position, segment, kind);
            luaL_error(state, "bad argument #3 to '?' (integer expected for element [%I], got %s)",
                       position, kind);
        }
        if (number < low || number > high)
        {
            if (segment)
                luaL_error(state,
                           "bad argument #3 to '?' (integer %I of element [%I] of segment [%s] is out of range for "
                           "width %d)",
                           number, position, segment, width);
            luaL_error(state, "bad argument #3 to '?' (integer %I of element [%I] is out of range for width %d)",
                       number, position, width);
        }
        ++keys;
        lua_pop(state, 1);
    }
    // Every key seen was a different integer in 1..n, so fewer than n keys means a gap. With n = 3
    // and the keys 1 and 3, the search stops at 2 and reports that element.
    if (keys < n)
    {
        lua_Integer missing = 1;
        while (missing <= n && lua_rawgeti(state, index, missing) != LUA_TNIL)
        {
            lua_pop(state, 1);
            ++missing;
        }
        if (segment)
            luaL_error(state, "bad argument #3 to '?' (sequence 1..n expected for segment [%s], element [%I] is missing)",
                       segment, missing);
        luaL_error(state, "bad argument #3 to '?' (sequence 1..n expected, element [%I] is missing)", missing);
    }
}

// Relies on checkIntegerValues: lua_tointeger would silently give 0 for an element that is no
// integer. The cast keeps the low bits, so -1 becomes 0xFF at width 1.
template <typename Unsigned> std::vector<Unsigned> tableValues(lua_State* state, int index)
{
    const lua_Integer n = static_cast<lua_Integer>(lua_rawlen(state, index));
    std::vector<Unsigned> values;
    values.reserve(static_cast<std::size_t>(n));
    for (lua_Integer i = 1; i <= n; ++i)
    {
        lua_rawgeti(state, index, i);
        values.push_back(static_cast<Unsigned>(lua_tointeger(state, -1)));
        lua_pop(state, 1);
    }
    return values;
}

// The template's body is visible only in this file, so another element type needs its own line
// here to link.
template std::vector<std::uint8_t> tableValues<std::uint8_t>(lua_State*, int);
template std::vector<std::uint16_t> tableValues<std::uint16_t>(lua_State*, int);
template std::vector<std::uint32_t> tableValues<std::uint32_t>(lua_State*, int);

} // namespace gdbscript
