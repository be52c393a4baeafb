/*
 * Converts values between Lua and JSON and implements the script functions emit and print.
 * luaToJson and tableToJson call each other while they walk a Lua value, passing the depth down
 * and the first error text up, and leave the Lua stack as they found it. jsonToLua goes the other
 * way and leaves one value on the stack. emit stores its converted argument in the host's
 * GdbScript, while print writes straight to stdout and needs no host.
 */
#include "tvx-gdb/script/GdbScriptJson.h"

#include "GdbScriptLibrary.h"
#include "tvx-gdb/script/GdbScript.h"
#include "utils/Utf8.h"

#include <lua.hpp>

#include <boost/format.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace
{

// The emitted value has depth 0, so depths 0 to 32 are accepted. Scalars count too: a table at
// depth 32 converts only if it is empty, since its elements would be at depth 33. The limit also
// ends the walk through a table that contains itself.
constexpr int kMaxDepth = 33;
constexpr const char* kTooDeep = "Value nested too deeply.";

// Writes an array when the keys are exactly 1..n and an object otherwise. `index` must be
// absolute, because the pushes below would shift a relative one; luaToJson sees to that. `out` is
// assigned only on success.
bool tableToJson(lua_State* state, int index, int depth, boost::json::value& out, std::string& error)
{
    // Room for the key and value of lua_next plus the copy of a numeric key. Each level of
    // recursion reserves its own slots.
    if (!lua_checkstack(state, 3))
    {
        error = kTooDeep;
        return false;
    }
    lua_Integer entries = 0;
    lua_pushnil(state);
    while (lua_next(state, index) != 0)
    {
        ++entries;
        lua_pop(state, 1);
    }
    // With `entries` keys in all, finding 1..entries present proves that there is no other key.
    // {10, 20, x=1} has three entries but no t[3], so it becomes an object with the members "1",
    // "2" and "x". An empty table counts as no sequence and gives {}.
    bool sequence = entries > 0;
    for (lua_Integer i = 1; sequence && i <= entries; ++i)
    {
        sequence = lua_rawgeti(state, index, i) != LUA_TNIL;
        lua_pop(state, 1);
    }
    if (sequence)
    {
        boost::json::array array;
        array.reserve(static_cast<std::size_t>(entries));
        for (lua_Integer i = 1; i <= entries; ++i)
        {
            lua_rawgeti(state, index, i);
            boost::json::value element;
            const bool converted = luaToJson(state, -1, depth + 1, element, error);
            lua_pop(state, 1);
            if (!converted)
                return false;
            array.push_back(std::move(element));
        }
        out = std::move(array);
        return true;
    }
    boost::json::object object;
    lua_pushnil(state);
    while (lua_next(state, index) != 0)
    {
        std::string name;
        const int key = lua_gettop(state) - 1;
        // The type is tested before any conversion, because lua_tolstring would turn a numeric key
        // into a string in place and lua_next could then lose its position.
        if (lua_type(state, key) == LUA_TSTRING)
        {
            size_t length = 0;
            const char* bytes = lua_tolstring(state, key, &length);
            if (!isValidUtf8(bytes, length))
            {
                lua_pop(state, 2);
                error = "A table key is not valid UTF-8, which JSON cannot carry.";
                return false;
            }
            name.assign(bytes, length);
        }
        else if (lua_type(state, key) == LUA_TNUMBER)
        {
            // A copy converts, so that lua_next still sees the key itself.
            lua_pushvalue(state, key);
            name = lua_tostring(state, -1);
            lua_pop(state, 1);
        }
        else
        {
            // Removes both the key and the value of the unfinished traversal, so that the caller
            // finds its stack balanced.
            lua_pop(state, 2);
            error = "Table key is neither a string nor a number.";
            return false;
        }
        boost::json::value member;
        if (!luaToJson(state, -1, depth + 1, member, error))
        {
            lua_pop(state, 2);
            return false;
        }
        // The number 1 and the string "1" yield the same member name; the one that lua_next visits
        // last stays.
        object[name] = std::move(member);
        lua_pop(state, 1);
    }
    out = std::move(object);
    return true;
}

} // namespace

bool luaToJson(lua_State* state, int index, int depth, boost::json::value& out, std::string& error)
{
    // Recursive calls pass -1, which would point elsewhere after the next push.
    index = lua_absindex(state, index);
    if (depth >= kMaxDepth)
    {
        error = kTooDeep;
        return false;
    }
    switch (lua_type(state, index))
    {
    case LUA_TNIL:
        out = nullptr;
        return true;
    case LUA_TBOOLEAN:
        out = lua_toboolean(state, index) != 0;
        return true;
    case LUA_TNUMBER:
        // The Lua subtype decides: 3 is emitted as an integer, 3.0 as a double.
        if (lua_isinteger(state, index))
            out = static_cast<std::int64_t>(lua_tointeger(state, index));
        else
        {
            const double number = lua_tonumber(state, index);
            // JSON has no notation for NaN or the infinities, so they become null.
            if (std::isfinite(number))
                out = number;
            else
                out = nullptr;
        }
        return true;
    case LUA_TSTRING:
    {
        size_t length = 0;
        const char* bytes = lua_tolstring(state, index, &length);
        if (!isValidUtf8(bytes, length))
        {
            error = "A string is not valid UTF-8, which JSON cannot carry; emit binary data as numbers.";
            return false;
        }
        out = boost::json::string(bytes, length);
        return true;
    }
    case LUA_TTABLE:
        return tableToJson(state, index, depth, out, error);
    default:
        error = (boost::format("Cannot emit a value of type '%1%'.") % luaL_typename(state, index)).str();
        return false;
    }
}

// Recurses once per nesting level and pushes exactly one value, nil for a null document. It raises
// a Lua error when the stack cannot grow.
void jsonToLua(lua_State* state, const boost::json::value& value)
{
    // An object needs three slots at once: the table, the member name and the member value.
    luaL_checkstack(state, 3, "JSON nested too deeply");
    switch (value.kind())
    {
    case boost::json::kind::null:
        lua_pushnil(state);
        return;
    case boost::json::kind::bool_:
        lua_pushboolean(state, value.get_bool());
        return;
    case boost::json::kind::int64:
        lua_pushinteger(state, value.get_int64());
        return;
    case boost::json::kind::uint64:
        // Values above the largest signed 64-bit integer wrap to negative ones:
        // 18446744073709551615 arrives as -1.
        lua_pushinteger(state, static_cast<lua_Integer>(value.get_uint64()));
        return;
    case boost::json::kind::double_:
        lua_pushnumber(state, value.get_double());
        return;
    case boost::json::kind::string:
        lua_pushlstring(state, value.get_string().data(), value.get_string().size());
        return;
    case boost::json::kind::array:
    {
        const auto& array = value.get_array();
        lua_createtable(state, static_cast<int>(array.size()), 0);
        lua_Integer key = 1;
        for (const auto& element : array)
        {
            if (!element.is_null())
            {
                jsonToLua(state, element);
                lua_rawseti(state, -2, key);
            }
            // Counts null elements too, so that the others keep their position: [5,null,7] gives
            // t[1] = 5 and t[3] = 7.
            ++key;
        }
        return;
    }
    case boost::json::kind::object:
        lua_createtable(state, 0, static_cast<int>(value.get_object().size()));
        for (const auto& member : value.get_object())
        {
            if (member.value().is_null())
                continue;
            lua_pushlstring(state, member.key().data(), member.key().size());
            jsonToLua(state, member.value());
            lua_rawset(state, -3);
        }
        return;
    }
}

namespace gdbscript
{

// Argument 1 is the handle, argument 2 the value. A later emit replaces the result of an earlier
// one; a refused value leaves the earlier result in place.
int emit(lua_State* state)
{
    GdbScript& script = host(state);
    bool converted = false;
    {
        boost::json::value value;
        std::string error;
        // A missing argument is "no value", which luaToJson refuses by its type name.
        converted = luaToJson(state, 2, 0, value, error);
        if (converted)
        {
            script.result = std::move(value);
            script.hasResult = true;
        }
        else
            lua_pushlstring(state, error.data(), error.size());
    }
    // Raised only here, after the block above has destroyed `value` and `error`; by now the
    // message is a Lua string on the stack top.
    return converted ? 0 : raiseMessage(state);
}

// Writes each string or number on a line of its own and passes over other types without an error.
// Text ends at its first zero byte, as strlen measures it.
int print(lua_State* state)
{
    const int count = lua_gettop(state);
    for (int i = 1; i <= count; ++i)
    {
        const int type = lua_type(state, i);
        if (type != LUA_TSTRING && type != LUA_TNUMBER)
            continue;
        // lua_tostring converts a number in place, so it works on a copy and leaves the argument
        // as it was.
        lua_pushvalue(state, i);
        const char* text = lua_tostring(state, -1);
        std::fwrite(text, 1, std::strlen(text), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
        lua_pop(state, 1);
    }
    return 0;
}

} // namespace gdbscript
