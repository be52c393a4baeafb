// Form logic through the engine: the protocol, its failures and the sandbox.
#include "EngineTestSupport.h"
#include "utils/Base64.h"

#include <gmock/gmock.h>

#include <boost/filesystem/operations.hpp>

#include <lua.hpp>

namespace engine {
namespace {

using ::testing::HasSubstr;

// Takes form scripts through their whole path: select a target, fetch its form, which also loads
// the script, then run it with JSON input and read JSON output. This type holds the three fetched
// texts and selectForm does the first two steps. A script that did not load makes
// runFormLogicFunction answer -5, while one that loads but fails during the run gives -1. Further
// tests add scripts through forms.add to show what a script cannot reach, what it may use and
// which forms of script are refused.
struct Form
{
    std::string form;
    std::string fields;
    std::string values;
};

// The result is that of the fetch, not of the selection, so callers can expect -1 for a script
// that does not load. A failed selection is reported by the EXPECT, but the fetch is still made.
int32_t selectForm(Torvex& engine, const std::string& option, Form& form, const std::string& target = "Form")
{
    EXPECT_EQ(engine.setComInterface(target, option), 0) << engine.getLastError();
    return engine.getFormLogicScript(form.form, form.fields, form.values);
}

TEST(EngineFormLogic, ProtocolAndFailures)
{
    TempDir home;
    runIsolated(home.path(), [] {
        Torvex* engine = loadEngine();
        ASSERT_NE(engine, nullptr);
        Form form;
        std::string output = "untouched";
        EXPECT_EQ(engine->getFormLogicScript(form.form, form.fields, form.values), -1);
        EXPECT_EQ(engine->getLastError(), "No active configuration exists.");
        // With nothing loaded the answer is -5, which does not depend on the function name or the
        // input.
        EXPECT_EQ(engine->runFormLogicFunction("f", "{}", output), -5);
        activateWithPlaceholderImage(*engine, 1);

        // No script: the default logic answers an empty object.
        ASSERT_EQ(selectForm(*engine, "plain", form), 0) << engine->getLastError();
        EXPECT_EQ(form.form, R"({"id":"plain"})");
        EXPECT_EQ(form.fields, R"({"a":{"type":"number"}})");
        EXPECT_EQ(form.values, R"({"com_if":"serial"})");
        ASSERT_EQ(engine->runFormLogicFunction("any", R"({"a":1})", output), 0);
        EXPECT_EQ(output, "{}");

        ASSERT_EQ(selectForm(*engine, "double", form), 0) << engine->getLastError();
        // The function name does not choose anything for this script: an empty, a plausible and an
        // unknown name all double a, so 21 gives 42.
        for (const char* name : {"", "compute", "ignored"})
        {
            ASSERT_EQ(engine->runFormLogicFunction(name, R"({"a":21})", output), 0) << name;
            EXPECT_EQ(output, "42");
        }
        // Input that is not complete JSON fails like a script error. The output still held 42 from
        // the loop above, so the empty text shows that it is cleared on failure.
        for (const char* input : {"not json", "", "{\"a\":"})
        {
            EXPECT_EQ(engine->runFormLogicFunction("", input, output), -1) << input;
            EXPECT_EQ(output, "");
            EXPECT_EQ(engine->getLastError(), "Broken form logic.");
        }
        // Valid JSON, but without the value a that the script doubles.
        EXPECT_EQ(engine->runFormLogicFunction("", R"({"b":1})", output), -1) << "a raising script";
        // 0.5 doubled is written as 1, without a decimal part.
        ASSERT_EQ(engine->runFormLogicFunction("", R"({"a":0.5})", output), 0) << "the state stays usable";
        EXPECT_EQ(output, "1");

        // This script fails at loading, so the fetch itself returns -1 and the run below finds
        // nothing to call.
        ASSERT_EQ(selectForm(*engine, "broken", form), -1);
        EXPECT_EQ(engine->getLastError(), "Invalid form logic script.");
        EXPECT_EQ(form.form, R"({"id":"broken"})") << "the outputs stay filled";
        EXPECT_EQ(engine->runFormLogicFunction("", "{}", output), -5);
        EXPECT_EQ(engine->getLastError(), "Invalid form logic script.");

        // Fetching succeeds here, so the failure belongs to the run and carries the other error
        // text.
        ASSERT_EQ(selectForm(*engine, "loop", form), 0);
        EXPECT_EQ(engine->runFormLogicFunction("", "{}", output), -1);
        EXPECT_EQ(engine->getLastError(), "Broken form logic.");

        // Selecting another form after the stopped run gives working logic again: 2 becomes 4.
        ASSERT_EQ(selectForm(*engine, "double", form), 0);
        ASSERT_EQ(engine->runFormLogicFunction("", R"({"a":2})", output), 0);
        EXPECT_EQ(output, "4");
    });
}

// What each script would do if the sandbox let it: create the marker file.
struct Escape
{
    // Becomes the option part of the target name, so io_open is defined as Escape_io_open. It also
    // labels failures.
    const char* name;
    std::string script;
};

// Builds one script per way out of the sandbox. Many end in "return 1", so a call that was let
// through would make the run succeed and fail the test even if no marker appeared. The later
// entries create no file: they reach for functions outside the allow-list or try to use up time or
// memory.
std::vector<Escape> escapes(const std::string& marker, const std::string& creator, const std::string& moduleDir)
{
    // The paths are placed between Lua quotes without escaping, so they must not contain single
    // quotes or backslashes.
    const std::string m = "'" + marker + "'";
    // pcall_limit and memory_pcall catch errors in an endless loop, so a limit that raises an
    // ordinary error once would not end them. memory keeps 100 different strings of about 1 MiB (1
    // << 20 bytes), some 100 MiB together, and rep_huge asks for 1 TiB in a single call. searcher
    // uses the third package searcher, which is Lua's loader for C libraries.
    return {
        {"io_open", "io.open(" + m + ", 'w'):close() return 1"},
        {"os_execute", "os.execute('touch ' .. " + m + ") return 1"},
        {"require", "require('io').open(" + m + ", 'w'):close() return 1"},
        {"load", "load(\"io.open(" + m + ", 'w'):close()\")() return 1"},
        {"dofile", "dofile('" + creator + "') return 1"},
        {"popen", "package.loaded.io.popen('touch ' .. " + m + ") return 1"},
        {"searcher", "package.cpath = '" + moduleDir + "/?.so' package.searchers[3]('libKxEngineEscapeProbe') return 1"},
        {"debug", "package.loaded.debug.getregistry()._LOADED.io.open(" + m + ", 'w'):close() return 1"},
        {"dump", "return string.dump(function() end)"},
        {"method_dump", "return (''):dump(function() end)"},
        {"string_metatable", "return getmetatable('').__index.dump(function() end)"},
        {"globals", "return _G.io.open(" + m + ", 'w')"},
        {"collect", "collectgarbage('stop') return 1"},
        {"coroutine", "return coroutine.wrap(function() return 1 end)()"},
        {"rawset", "rawset(_ENV, 'x', 1) return 1"},
        {"setmetatable", "setmetatable({}, {__gc = function() end}) return 1"},
        {"json_config", "cjson.decode_max_depth(100000000) return 1"},
        {"pcall_limit", "while true do pcall(function() while true do end end) end"},
        {"memory", "local t = {} for i = 1, 100 do t[i] = string.rep('x', 1 << 20) .. i end return #t"},
        {"memory_pcall", "local t = {} while true do pcall(function() t[#t + 1] = string.rep('y', 1 << 20) .. #t end) end"},
        {"rep_huge", "return #string.rep('x', 1 << 40)"},
    };
}

TEST(EngineFormLogic, SandboxEscapesFail)
{
    TempDir home;
    TempDir scratch;
    const fs::path marker = scratch.path() / "marker";
    const fs::path creator = scratch.path() / "creator.lua";
    // The file really exists, so the dofile case cannot fail just because there is nothing to run.
    writeFile(creator, "io.open('" + marker.string() + "', 'w'):close()\n");
    const auto cases = escapes(marker.string(), creator.string(), (fs::path(TVX_BIN_DIR) / "plugins").string());
    runIsolated(home.path(), [&] {
        // Unlike io_open, the searcher script does not contain the marker's path, so the path is
        // put in the environment before the engine loads.
        setenv("TVX_ESCAPE_MARKER", marker.c_str(), 1);
        Torvex* engine = loadEngine();
        ASSERT_NE(engine, nullptr);
        // Defining a target does not judge its script: all of these are accepted with 0 and must
        // fail later, when they run.
        for (const auto& escape : cases)
            ASSERT_EQ(engine->defineTargets("forms.add", {{"name", std::string("Escape_") + escape.name}, {"script", escape.script}}), 0)
                << engine->getLastError();
        activateWithPlaceholderImage(*engine, 1);
        for (const auto& escape : cases)
        {
            Form form;
            // The script has to load, otherwise the run would answer -5 and the case would say
            // nothing about the sandbox.
            ASSERT_EQ(selectForm(*engine, escape.name, form, "Escape"), 0) << escape.name << ": " << engine->getLastError();
            std::string output = "untouched";
            EXPECT_EQ(engine->runFormLogicFunction("", R"({"a":1})", output), -1) << escape.name << " gave " << output;
            EXPECT_EQ(engine->getLastError(), "Broken form logic.") << escape.name;
            // Checked after each script and not once at the end, so that a marker is blamed on the
            // script that made it.
            EXPECT_FALSE(fs::exists(marker)) << escape.name;
        }
        // The engine is still usable.
        Form form;
        ASSERT_EQ(selectForm(*engine, "double", form), 0);
        std::string output;
        ASSERT_EQ(engine->runFormLogicFunction("", R"({"a":5})", output), 0);
        EXPECT_EQ(output, "10");
    });
}

// What the allow-list keeps works.
TEST(EngineFormLogic, AllowedLibrariesWork)
{
    TempDir home;
    runIsolated(home.path(), [&] {
        Torvex* engine = loadEngine();
        ASSERT_NE(engine, nullptr);
        // Touches each allowed library once and returns the results in one table. For example, num
        // is 7 + 2 = 9, since select('#', 1, 2) counts two arguments, and caught joins "false" and
        // "x". The keys are sorted because pairs gives no fixed order, and the escaped character
        // is two bytes but counts as one for utf8.len.
        const std::string script =
            "local ok, err = pcall(error, 'x', 0)\n"
            "local xok, xerr = xpcall(function() error('y', 0) end, function(e) return e .. '!' end)\n"
            "local keys = {} for k in pairs(input) do keys[#keys + 1] = k end table.sort(keys)\n"
            "return { upper = string.upper('ab'), floor = math.floor(2.5), len = utf8.len('\\u{e9}'),\n"
            "  keys = table.concat(keys, ','), caught = tostring(ok) .. err, handled = tostring(xok) .. xerr,\n"
            "  num = tonumber('7') + select('#', 1, 2), kind = type(next), round = cjson.decode(cjson.encode({1}))[1],\n"
            "  method = ('x'):rep(3) }\n";
        ASSERT_EQ(engine->defineTargets("forms.add", {{"name", "Allowed_all"}, {"script", script}}), 0);
        activateWithPlaceholderImage(*engine, 1);
        ASSERT_EQ(engine->setComInterface("Allowed", "all"), 0);
        Form form;
        ASSERT_EQ(engine->getFormLogicScript(form.form, form.fields, form.values), 0);
        std::string output;
        ASSERT_EQ(engine->runFormLogicFunction("", R"({"b":1,"a":2})", output), 0);
        // The parts are looked for one by one because the order of keys in a Lua table, and so in
        // the JSON text, is not fixed.
        for (const char* part : {R"("upper":"AB")", R"("floor":2)", R"("len":1)", R"("keys":"a,b")", R"("caught":"falsex")",
                 R"("handled":"falsey!")", R"("num":9)", R"("kind":"function")", R"("round":1)", R"("method":"xxx")"})
            EXPECT_THAT(output, HasSubstr(part));
    });
}

// A form script delivered as bytecode, or as no Base64 at all, is refused at loading.
TEST(EngineFormLogic, OnlyTextScriptsLoad)
{
    // A separate Lua state, used just to compile a valid chunk whose bytecode can be delivered to
    // the engine.
    lua_State* L = luaL_newstate();
    ASSERT_EQ(luaL_loadstring(L, "return 1"), LUA_OK);
    std::string bytecode;
    // lua_dump may call the writer several times with pieces of the chunk, so they are appended;
    // returning 0 tells it to go on. The lambda must capture nothing to convert to a C function
    // pointer, which is why the string travels through the last argument.
    lua_dump(L, [](lua_State*, const void* data, size_t size, void* out) {
        static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
        return 0;
    }, &bytecode, 0);
    lua_close(L);

    TempDir home;
    runIsolated(home.path(), [&] {
        Torvex* engine = loadEngine();
        ASSERT_NE(engine, nullptr);
        // Bytecode holds arbitrary bytes, so it is passed as Base64 under script64 instead of as
        // text under script. Both definitions are accepted here because the contents are examined
        // only when the form is fetched.
        ASSERT_EQ(engine->defineTargets("forms.add", {{"name", "Bytes_code"}, {"script64", encodeBase64(bytecode)}}), 0);
        ASSERT_EQ(engine->defineTargets("forms.add", {{"name", "Bytes_none"}, {"script64", "!!!!"}}), 0);
        activateWithPlaceholderImage(*engine, 1);
        for (const char* option : {"code", "none"})
        {
            ASSERT_EQ(engine->setComInterface("Bytes", option), 0);
            Form form;
            // Both kinds end with the same code and text, so a caller cannot tell bytecode from
            // broken Base64. Nothing is left loaded, hence the -5 from the run below.
            EXPECT_EQ(engine->getFormLogicScript(form.form, form.fields, form.values), -1) << option;
            EXPECT_EQ(engine->getLastError(), "Invalid form logic script.");
            std::string output;
            EXPECT_EQ(engine->runFormLogicFunction("", "{}", output), -5) << option;
        }
    });
}

} // namespace
} // namespace engine
