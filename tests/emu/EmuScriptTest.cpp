/*
 * Exercises the Lua runtime behind target scripts: the names a script can reach, how loads fail or
 * replace one another, how hook answers turn into results and error texts, and how the emu
 * functions act on an adapter. Many tests load a script whose hook probe runs one case, often
 * picked by its argument, and the C++ helper probe() returns the hook's text or the last error.
 * Plug-in call counters show whether a refused call reached the target. What a script cannot reach
 * is tried on the raw lua_State.
 */
#include "emu/EmuAdapterFactory.h"
#include "emu/EmuScript.h"
#include "emu/NullEmuAdapter.h"

#include "EmuTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lua.hpp>

#include <array>
#include <cstdio>
#include <memory>

using emu_test::kFull;
using emu_test::PluginCounters;
using testing::HasSubstr;
using testing::StartsWith;

// Reaches the Lua state behind the sandbox, to call what a script cannot.
class EmuScriptTestAccess
{
public:
    static lua_State* state(EmuScript& script) { return script.luaState; }
};

namespace {

// The adapter the script's probe functions act on: a fresh map-backed target of the test plug-in.
boost::shared_ptr<EmuScript> scriptOnPlugin(const std::string& source)
{
    // The adapter is set before the load, so code at the top level of the script already has a
    // target.
    auto script = EmuScript::instance();
    script->setAdapter(EmuAdapterFactory::getInstance(kFull, "script-target"));
    EXPECT_TRUE(script->load(source)) << script->getLastError();
    return script;
}

// Runs `body` as the hook probe(_, arg) and returns its text answer, or the failure.
struct Outcome
{
    bool ok;
    std::string text;
};

// A missing hook counts as success and leaves the result alone, so a script without probe shows up
// as "<untouched>" and not as an error.
Outcome probe(EmuScript& script, const std::string& argument = "")
{
    std::string result = "<untouched>";
    const bool ok = script.attemptCallForString("probe", argument, result);
    return {ok, ok ? result : script.getLastError()};
}

// Compiles the source without running it, in a state of its own that the unique_ptr closes on
// return.
std::string bytecodeOf(const char* source)
{
    std::unique_ptr<lua_State, decltype(&lua_close)> L(luaL_newstate(), &lua_close);
    EXPECT_EQ(luaL_loadstring(L.get(), source), LUA_OK);
    std::string bytes;
    // lua_dump hands over the bytes in pieces and goes on as long as the writer returns 0. The
    // lambda captures nothing, as it must become a plain function pointer; the string travels
    // through the last pointer argument. The final 0 keeps the debug information.
    lua_dump(
        L.get(),
        [](lua_State*, const void* data, size_t size, void* out) {
            static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
            return 0;
        },
        &bytes, 0);
    return bytes;
}

// Runs the expression in a separate Lua interpreter as the yardstick. It stands inside single
// quotes on a shell command line, so it must contain none itself. Standard error is merged in, so
// a Lua error appears in the failed comparison.
std::string referenceLua(const std::string& expression)
{
    const std::string command = "lua5.4 -e 'io.write(" + expression + ")' 2>&1";
    std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), &pclose);
    if (!pipe)
        return "<lua5.4 did not start>";
    std::string output;
    std::array<char, 256> buffer{};
    size_t got;
    // The buffer is not terminated, so exactly the number of bytes read is appended; 0 means the
    // end of the output or an error.
    while ((got = fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0)
        output.append(buffer.data(), got);
    return output;
}

} // namespace

TEST(EmuScriptSandbox, ScriptSeesOnlyItsFewNames)
{
    // The loops count by index because pairs and next are among the names the sandbox withholds.
    // Looking in _ENV answers nil for an absent name instead of raising an error.
    auto script = scriptOnPlugin(R"(
        local names = { "print", "error", "type", "tonumber", "format", "clock", "sleep", "emu",
            "io", "os", "require", "load", "loadstring", "dofile", "loadfile", "debug", "package", "getmetatable",
            "setmetatable", "rawget", "rawset", "pcall", "pairs", "next", "string", "table", "math", "coroutine",
            "collectgarbage", "_G", "run", "get_state", "read_memory", "write_memory", "set_parameter",
            "instance", "S" }
        local found = ""
        for i = 1, #names do
            if _ENV[names[i]] ~= nil then found = found .. names[i] .. " " end
        end
        local emu_names = { "read_memory", "write_memory", "read_register", "write_register", "halt", "reset",
            "step", "runFree", "run_free", "set_parameter", "run", "get_state" }
        local emu_found = ""
        for i = 1, #emu_names do
            if emu[emu_names[i]] ~= nil then emu_found = emu_found .. emu_names[i] .. " " end
        end
        return { probe = function(_, which) if which == "emu" then return emu_found end return found end }
    )");
    // Names appear in the order of the script's list, so an extra or a missing one changes the
    // text.
    EXPECT_EQ(probe(*script).text, "print error type tonumber format clock sleep emu ");
    EXPECT_EQ(probe(*script, "emu").text,
        "read_memory write_memory read_register write_register halt reset step runFree run_free set_parameter ");
}

// The native functions take a handle as their first argument and must accept only the number that
// belongs to their own state. Each rejected call has to fail in Lua and leave the plug-in's
// counters as they were.
TEST(EmuScriptSandbox, ForgedOrForeignHandlesReachNothing)
{
    PluginCounters counts(kFull);
    auto script = scriptOnPlugin("return {}");
    auto other = scriptOnPlugin("return {}");
    lua_State* L = EmuScriptTestAccess::state(*script);
    lua_State* otherL = EmuScriptTestAccess::state(*other);
    // Each state keeps its handle in the global instance, which scripts cannot see; hence the
    // direct access.
    lua_getglobal(otherL, "instance");
    const lua_Integer foreign = lua_tointeger(otherL, -1);
    lua_pop(otherL, 1);
    lua_getglobal(L, "instance");
    const lua_Integer own = lua_tointeger(L, -1);
    lua_pop(L, 1);
    ASSERT_NE(own, foreign);

    const int reads = counts("readMemory");
    const int halts = counts("halt");
    // The push function is part of the row because the values differ in Lua type, not only in
    // number. The last three rows ignore value.
    struct Handle
    {
        const char* what;
        void (*push)(lua_State*, lua_Integer);
        lua_Integer value;
    };
    const Handle handles[] = {
        {"foreign", [](lua_State* s, lua_Integer v) { lua_pushinteger(s, v); }, foreign},
        {"forged", [](lua_State* s, lua_Integer v) { lua_pushinteger(s, v); }, 0x7fffffff12345678LL},
        {"zero", [](lua_State* s, lua_Integer v) { lua_pushinteger(s, v); }, 0},
        {"float", [](lua_State* s, lua_Integer) { lua_pushnumber(s, 1.5); }, 0},
        {"string", [](lua_State* s, lua_Integer) { lua_pushstring(s, "0x1000"); }, 0},
        {"nil", [](lua_State* s, lua_Integer) { lua_pushnil(s); }, 0},
    };
    for (const auto& handle : handles)
    {
        for (const char* native : {"read_memory", "halt"})
        {
            lua_getglobal(L, native);
            handle.push(L, handle.value);
            // Address 0x100 and count 1 make a valid read, so the handle alone can be the reason
            // for the failure.
            lua_pushinteger(L, 0x100);
            lua_pushinteger(L, 1);
            EXPECT_NE(lua_pcall(L, 3, 1, 0), LUA_OK) << handle.what << " " << native;
            // With one result requested, success and failure both leave exactly one value, so one
            // pop restores the stack either way.
            lua_pop(L, 1);
        }
    }
    EXPECT_EQ(counts("readMemory"), reads);
    EXPECT_EQ(counts("halt"), halts);

    // Its own handle works.
    lua_getglobal(L, "halt");
    lua_pushinteger(L, own);
    ASSERT_EQ(lua_pcall(L, 1, 1, 0), LUA_OK);
    EXPECT_TRUE(lua_toboolean(L, -1));
    lua_pop(L, 1);
    EXPECT_EQ(counts("halt"), halts + 1);
}

// The same source would load as text, so the refusal concerns the binary form alone.
TEST(EmuScriptSandbox, BytecodeIsRefused)
{
    auto script = EmuScript::instance();
    EXPECT_FALSE(script->load(bytecodeOf("return { probe = function() return 'ran' end }")));
    EXPECT_THAT(script->getLastError(), StartsWith("Unable to run script. "));
    EXPECT_THAT(script->getLastError(), HasSubstr("binary chunk"));
    std::string result = "untouched";
    // After the failed load the hook counts as absent, which is success with the result left
    // unchanged.
    EXPECT_TRUE(script->attemptCallForString("probe", "", result));
    EXPECT_EQ(result, "untouched");
}

TEST(EmuScriptLoad, BadScriptsFailWithAMessage)
{
    const struct
    {
        const char* source;
        const char* error;
    } cases[] = {
        {"return {", "Unable to run script. target script:1: "},
        {"error('refused at load')", "Unable to run script. target script:1: refused at load"},
        {"return io.open('/etc/passwd')", "Unable to run script. target script:1: attempt to index a nil value"},
    };
    for (const auto& c : cases)
    {
        auto script = EmuScript::instance();
        EXPECT_FALSE(script->load(c.source)) << c.source;
        EXPECT_THAT(script->getLastError(), StartsWith(c.error)) << c.source;
        // Hooks of a runtime whose load failed count as absent.
        bool exists = true;
        // Absent hooks are treated in two ways. attemptCall accepts them as optional, whereas the
        // calls with numbers and setParameter fail, because their callers need the work done;
        // exists then tells an absent hook from one that refused.
        EXPECT_TRUE(script->attemptCall("onConnect"));
        EXPECT_FALSE(script->attemptCallWithNumbers("setWatchpoint", {1, 2, 3}, exists));
        EXPECT_FALSE(exists);
        EXPECT_EQ(script->getLastError(), "Lua function not found: 'setWatchpoint'.");
        EXPECT_FALSE(script->setParameter("debug-cores", "[]"));
        EXPECT_EQ(script->getLastError(), "Lua function not found: 'setParameter'.");
    }

    // Never loaded, or a script that answers a number: no hooks either.
    for (const char* source : {static_cast<const char*>(nullptr), "return 5"})
    {
        auto script = EmuScript::instance();
        if (source)
        {
            EXPECT_TRUE(script->load(source));
        }
        bool exists = true;
        EXPECT_TRUE(script->attemptCall("onHalt"));
        std::string result = "untouched";
        EXPECT_TRUE(script->attemptCallForString("getInfo", "watch-hit", result));
        EXPECT_EQ(result, "untouched");
        EXPECT_FALSE(script->attemptCallWithNumber("setHwBreakpoint", 4, exists));
        EXPECT_FALSE(exists);
        EXPECT_EQ(script->getLastError(), "Lua function not found: 'setHwBreakpoint'.");
    }
}

// Nothing of the first script may remain: its onHalt, which refused before, must be absent and so
// succeed.
TEST(EmuScriptLoad, SecondLoadReplacesEveryGlobal)
{
    auto script = EmuScript::instance();
    ASSERT_TRUE(script->load("return { onHalt = function() return 'first' end }"));
    lua_getglobal(EmuScriptTestAccess::state(*script), "instance");
    const lua_Integer firstHandle = lua_tointeger(EmuScriptTestAccess::state(*script), -1);
    EXPECT_FALSE(script->attemptCall("onHalt"));
    ASSERT_TRUE(script->load("return { onReset = function() return 'second' end }"));
    EXPECT_TRUE(script->attemptCall("onHalt"));
    EXPECT_FALSE(script->attemptCall("onReset"));
    EXPECT_EQ(script->getLastError(), "onReset failed: second.");
    // The state is asked for again, so the check does not rely on the earlier pointer remaining
    // valid after a load.
    lua_getglobal(EmuScriptTestAccess::state(*script), "instance");
    // A load brings a new handle, even within the same EmuScript object.
    EXPECT_NE(lua_tointeger(EmuScriptTestAccess::state(*script), -1), firstHandle);
}

TEST(EmuScriptHooks, CallsAndTheirAnswers)
{
    // The hooks cover the kinds of outcome: nothing, true, a number, a text, a raised error and an
    // error from an emu function. args answers nothing if its numbers arrive as expected and
    // otherwise returns what it got, which then appears in the failure message.
    auto script = scriptOnPlugin(R"(
        return {
            ok = function() end,
            yes = function() return true end,
            five = function() return 5 end,
            text = function() return "no way" end,
            raises = function() error("boom") end,
            bad_emu = function() emu.write_memory(0, 1, {}) end,
            wrong_type = function() emu.read_memory(0, "x", 1) end,
            info = function(_, key) if key == "k" then return "v" end return 42 end,
            args = function(h, a, b, c)
                if format("%s|%s|%s|%s", h, a, b, c) ~= "0.0|1.0|2.0|4294967295.0" then
                    return format("%s|%s|%s|%s", h, a, b, c)
                end
            end,
            setParameter = function(_, name, value) if name == "bad" then return "rejected " .. value end end,
        }
    )");
    enum Kind { Call, ForString, WithNumbers, SetParameter };
    // Nil and true mean success; another value is a refusal and is quoted, as in "five failed:
    // 5.". A raised error reads "Unable to run" instead. For SetParameter rows the hook field
    // holds the parameter's name.
    const struct
    {
        Kind kind;
        const char* hook;
        bool ok;
        const char* error;
        bool exists;
    } cases[] = {
        {Call, "missing", true, "", false},
        {ForString, "missing", true, "", false},
        {WithNumbers, "missing", false, "Lua function not found: 'missing'.", false},
        {Call, "ok", true, "", true},
        {Call, "yes", true, "", true},
        {Call, "five", false, "five failed: 5.", true},
        {WithNumbers, "five", false, "five failed: 5.", true},
        {Call, "text", false, "text failed: no way.", true},
        {Call, "raises", false, "Unable to run 'raises': target script:", true},
        {Call, "bad_emu", false, "Unable to run 'bad_emu': write_memory called with no data.", true},
        {Call, "wrong_type", false, "Unable to run 'wrong_type': ", true},
        {ForString, "info", false, "info did not return a string", true},
        {WithNumbers, "args", true, "", true},
        {SetParameter, "bad", false, "setParameter failed: rejected value.", true},
        {SetParameter, "good", true, "", true},
    };
    for (const auto& c : cases)
    {
        bool ok = false;
        // Starts as the opposite of the expected value, so the call has to write it.
        bool exists = !c.exists;
        std::string result;
        switch (c.kind)
        {
        case Call: ok = script->attemptCall(c.hook); break;
        case ForString: ok = script->attemptCallForString(c.hook, "other", result); break;
        // 4294967295 is the largest 32-bit unsigned value; the script must see it as 4294967295.0
        // and not as -1.
        case WithNumbers: ok = script->attemptCallWithNumbers(c.hook, {1, 2, 4294967295u}, exists); break;
        case SetParameter: ok = script->setParameter(c.hook, "value"); break;
        }
        EXPECT_EQ(ok, c.ok) << c.hook;
        // Only the start is compared, because Lua adds positions and details of its own. An empty
        // prefix matches anything, which is why successful rows need the exact check below.
        EXPECT_THAT(script->getLastError(), StartsWith(c.error)) << c.hook;
        if (c.ok)
        {
            EXPECT_EQ(script->getLastError(), "") << c.hook;
        }
        if (c.kind == WithNumbers)
        {
            EXPECT_EQ(exists, c.exists) << c.hook;
        }
    }
    EXPECT_THAT(script->attemptCall("raises") ? "" : script->getLastError(), HasSubstr("boom"));
    std::string answer = "untouched";
    EXPECT_TRUE(script->attemptCallForString("info", "k", answer));
    EXPECT_EQ(answer, "v");

    auto withoutSetParameter = scriptOnPlugin("return {}");
    EXPECT_FALSE(withoutSetParameter->setParameter("debug-cores", "[]"));
    EXPECT_EQ(withoutSetParameter->getLastError(), "Lua function not found: 'setParameter'.");
}

TEST(EmuScriptFormat, ModuloOperatorAgreesWithStringFormat)
{
    // The right operand may be a table with names, a table with positions or a single value. Names
    // stand in parentheses before the usual flags, width and conversion, and the same name may be
    // used twice with different conversions.
    auto script = scriptOnPlugin(R"(
        local cases = {
            named = function() return "%(addr)08x" % { addr = 4096 } end,
            positional = function() return "%d-%d" % { 1, 2 } end,
            single = function() return "%5.1f" % 3.14159 end,
            several = function() return "[%(name)-6s|%(value)+.2e|%(value)X]" % { name = "ab", value = 255 } end,
            missing_key = function() return "%(nope)s and %(addr)X" % { addr = 255 } end,
            nothing = function() return "%d%%" % nil end,
            falsehood = function() return "%d" % false end,
            empty = function() return "%d" % {} end,
            numeric_strings = function() return "%s/%s" % { ["2"] = "b", ["1"] = "a" } end,
            mixed = function() return "%d" % { 1, x = 2 } end,
        }
        return { probe = function(_, which) return cases[which]() end }
    )");
    const struct
    {
        const char* which;
        const char* reference; // the same text through lua5.4's string.format
    } agreeing[] = {
        {"named", R"(string.format("%08x", 4096))"},
        {"positional", R"(string.format("%d-%d", 1, 2))"},
        {"single", R"(string.format("%5.1f", 3.14159))"},
        {"several", R"("[" .. string.format("%-6s", "ab") .. "|" .. string.format("%+.2e", 255) .. "|" .. )"
                    R"(string.format("%X", 255) .. "]")"},
    };
    for (const auto& c : agreeing)
    {
        const auto outcome = probe(*script, c.which);
        EXPECT_TRUE(outcome.ok) << c.which << ": " << outcome.text;
        EXPECT_EQ(outcome.text, referenceLua(c.reference)) << c.which;
    }
    // These fixed texts hold independently of the reference interpreter: 4096 is 0x1000, padded to
    // eight digits.
    EXPECT_EQ(probe(*script, "named").text, "00001000");
    EXPECT_EQ(probe(*script, "positional").text, "1-2");
    // An unknown name stays in the text as written, while the known one beside it is still filled
    // in: 255 gives FF.
    EXPECT_EQ(probe(*script, "missing_key").text, "%(nope)s and FF");
    // With nil, false or an empty table the text is returned unformatted, so even "%%" keeps both
    // its signs.
    EXPECT_EQ(probe(*script, "nothing").text, "%d%%");
    EXPECT_EQ(probe(*script, "falsehood").text, "%d");
    EXPECT_EQ(probe(*script, "empty").text, "%d");
    // The string keys "1" and "2" count as positions, whatever order they are written in.
    EXPECT_EQ(probe(*script, "numeric_strings").text, "a/b");
    // The table has both a position and a name, which is an error even though the text uses only
    // one placeholder.
    const auto mixed = probe(*script, "mixed");
    EXPECT_FALSE(mixed.ok);
    EXPECT_THAT(mixed.text, StartsWith("Unable to run 'probe': "));
    EXPECT_THAT(mixed.text, HasSubstr("Cannot mix named placeholders and positional arguments in the same format string"));
}

TEST(EmuScriptProbe, MemoryRegistersAndParametersReachTheAdapter)
{
    PluginCounters counts(kFull);
    // Scripts pass handle 0 for their own adapter. Lengths print as integers, but values read from
    // the target print as floats, so the round trip begins "3 1.0".
    auto script = scriptOnPlugin(R"(
        local cases = {
            roundtrip = function()
                emu.write_memory(0, 0x100, { 1, 2, 0x12345 })
                local v = emu.read_memory(0, 0x100, 3)
                return format("%s %s %s %s", #v, v[1], v[2], v[3])
            end,
            zero = function() local v = emu.read_memory(0, 0, 0) return format("%s %d", type(v), #v) end,
            register = function()
                emu.write_register(0, 5, 77)
                return format("%s", emu.read_register(0, 5))
            end,
            float_address = function(arg)
                emu.write_memory(0, 2048.0, { 9 })
                return format("%s", emu.read_memory(0, 0x800, 1)[1])
            end,
            taken = function() return emu.set_parameter(0, "plugin-param", "v") end,
            refused = function() return emu.set_parameter(0, "refused-with-reply", "v") end,
            unknown = function() return type(emu.set_parameter(0, "zzz", "v")) end,
            actions = function() return format("%s %s %s %s", emu.halt(0), emu.step(0), emu.reset(0), emu.runFree(0)) end,
        }
        return { probe = function(_, which) return cases[which]() end }
    )");
    // Target units are 16 bits wide: 0x12345 is cut to 0x2345, which is 9029. An address given as
    // 2048.0 is accepted because it has an integer value, and it reads back at 0x800. A reply text
    // is returned whether the plug-in took the parameter or refused it, and without one the result
    // is nil.
    const struct
    {
        const char* which;
        const char* answer;
    } cases[] = {
        {"roundtrip", "3 1.0 2.0 9029.0"},
        {"zero", "table 0"},
        {"register", "77.0"},
        {"float_address", "9.0"},
        {"taken", "taken"},
        {"refused", "the plug-in refuses v"},
        {"unknown", "nil"},
        {"actions", "true true true true"},
    };
    for (const auto& c : cases)
    {
        const auto outcome = probe(*script, c.which);
        EXPECT_TRUE(outcome.ok) << c.which << ": " << outcome.text;
        EXPECT_EQ(outcome.text, c.answer) << c.which;
    }
    // The last row ends with runFree, so this state shows that the calls reached this very
    // adapter.
    EXPECT_EQ(script->getAdapter()->getState(), EmuPort::StateFreeRunning);
}

TEST(EmuScriptProbe, BadCountsAndValuesRaiseAndTouchNothing)
{
    PluginCounters counts(kFull);
    // 65536 is one more than a call may transfer. In write_fraction and write_text the first value
    // is valid, so an unchanged write counter shows that the whole table is checked before
    // anything is written. The text "2" is refused although Lua could convert it.
    auto script = scriptOnPlugin(R"(
        local function values(n) local t = {} for i = 1, n do t[i] = i end return t end
        local cases = {
            read_too_many = function() return emu.read_memory(0, 0, 65536) end,
            read_negative = function() return emu.read_memory(0, 0, -1) end,
            write_too_many = function() return emu.write_memory(0, 0, values(65536)) end,
            write_fraction = function() return emu.write_memory(0, 0x10, { 1, 2.5, 3 }) end,
            write_text = function() return emu.write_memory(0, 0x10, { 1, "2" }) end,
            write_not_table = function() return emu.write_memory(0, 0x10, 5) end,
            write_empty = function() return emu.write_memory(0, 0x10, {}) end,
            register_text = function() return emu.write_register(0, "r1", 1) end,
            parameter_number = function() return emu.set_parameter(0, 5, "v") end,
        }
        return { probe = function(_, which) cases[which]() return "completed" end }
    )");
    const struct
    {
        const char* which;
        const char* error;
    } cases[] = {
        {"read_too_many", "count out of range"},
        {"read_negative", "count out of range"},
        {"write_too_many", "count out of range"},
        {"write_fraction", "integer"},
        {"write_text", "integer"},
        {"write_not_table", "table expected"},
        {"write_empty", "write_memory called with no data."},
        {"register_text", "integer expected"},
        {"parameter_number", "string expected"},
    };
    // Taken after the script is loaded and before the first case, so that only the failing calls
    // could change them.
    const int reads = counts("readMemory");
    const int writes = counts("writeMemory");
    const int registerWrites = counts("writeRegister");
    for (const auto& c : cases)
    {
        const auto outcome = probe(*script, c.which);
        EXPECT_FALSE(outcome.ok) << c.which;
        EXPECT_THAT(outcome.text, StartsWith("Unable to run 'probe': ")) << c.which;
        EXPECT_THAT(outcome.text, HasSubstr(c.error)) << c.which;
    }
    EXPECT_EQ(counts("readMemory"), reads);
    EXPECT_EQ(counts("writeMemory"), writes);
    EXPECT_EQ(counts("writeRegister"), registerWrites);

    // The largest call is still one call of 65535 units.
    auto wide = scriptOnPlugin(R"(
        return { probe = function()
            local t = {} for i = 1, 65535 do t[i] = i end
            emu.write_memory(0, 0, t)
            local back = emu.read_memory(0, 0, 65535)
            return format("%d %s", #back, back[65535])
        end }
    )");
    // 65535 is also the largest value of a 16-bit unit, so the last element comes back uncut.
    EXPECT_EQ(probe(*wide).text, "65535 65535.0");
}

// Each string or number gets a line of its own, and the table, nil and true are passed over
// without an error. The register value prints as 12.0 because reads return floats, the literal 7
// as an integer.
TEST(EmuScriptProbe, PrintWritesStringsAndNumbersToStandardError)
{
    auto script = scriptOnPlugin(R"(
        return { probe = function()
            emu.write_register(0, 1, 12)
            print("text", emu.read_register(0, 1), 7, {}, nil, true)
            return "done"
        end }
    )");
    testing::internal::CaptureStderr();
    const auto outcome = probe(*script);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(outcome.ok) << outcome.text;
    EXPECT_EQ(printed, "text\n12.0\n7\n");
}

// The target is looked up at each call, so one loaded script follows every change of adapter.
TEST(EmuScriptProbe, SetAdapterSwitchesTheTargetOfLaterCalls)
{
    auto script = scriptOnPlugin("return { probe = function() return format('%s', emu.halt(0)) end }");
    EXPECT_EQ(probe(*script).text, "true");
    script->setAdapter(boost::shared_ptr<EmuAdapter>(new NullEmuAdapter()));
    EXPECT_EQ(probe(*script).text, "false");
    script->setAdapter(boost::shared_ptr<EmuAdapter>());
    // With no adapter at all the call answers false, as with the null adapter, and raises no
    // error.
    EXPECT_EQ(probe(*script).text, "false");
}
