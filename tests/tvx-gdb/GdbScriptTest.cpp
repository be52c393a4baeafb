// The scripting host without a target: errors that name the user's line, tracebacks, the % operator
// against lua5.4's own string.format, JSON results, print, module search, symbols of a binutils-made ELF
// file, and argument checks that stop a call before anything is contacted.
#include "GdbScriptTestSupport.h"

#include "image/ElfData.h"
#include "image/ProgData.h"
#include "tvx-gdb/GdbClient.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <sstream>

namespace gdb_script_test_cases
{
namespace
{

using namespace gdb_script_support;

// A real os.exit would take the whole process down, tests included, so the host turns the call
// into an error with this text.
const std::string kExitText =
    "os.exit is not available in a tvx-gdb script; end it with return, or with error() for a failure.";

// No client is given to these runs, so each outcome comes from the host alone. The same host is
// used throughout, which also shows that a failed run, even one that did not compile, leaves it
// usable.
TEST(GdbScriptHost, FailuresNameTheUsersLine)
{
    const struct
    {
        std::string source;
        int status;
        std::string message;
    } cases[] = {
        {"return 1", 0, ""},
        {"local a = 1\nlocal b = 2\n\nerror('x')", 2, "script:4: x"},
        {"error({})", 2, "The script raised an error value of type table."},
        {"error(42)", 2, "42"},
        {"local x = 1\nos.exit(0)", 2, "script:2: " + kExitText},
        {"\n\ngdb.read_memory(0x100, 'x')", 2,
         "script:3: bad argument #2 to 'gdb.read_memory' (number expected, got string)"},
        {"local s\ns = '%(a)d %s' % {a = 1, 'z'}", 2,
         "script:2: Cannot mix named placeholders and positional arguments in the same format string"},
        {"\nlocal s = '%d' % 'abc'", 2, "script:2: bad argument #2 to 'format' (number expected, got string)"},
        {"x = = 1", 2, "script:1: unexpected symbol near '='"},
        {"gdb.run_to_line(1)", 2, "script:1: This build of tvx-gdb reads no debug information."},
        {"gdb.symbol('main')", 2, "script:1: No symbol file is loaded; pass --elf <file> to tvx-gdb."},
    };
    auto host = makeHost();
    for (const auto& each : cases)
    {
        const Outcome outcome = run(*host, each.source);
        EXPECT_EQ(outcome.status, each.status) << each.source;
        EXPECT_EQ(outcome.message, each.status == 0 ? "" : each.message) << each.source;
        // An error raised straight from the main chunk has no traceback; its message already holds
        // the only line there would be.
        EXPECT_EQ(outcome.traceback, "") << each.source;
    }
}

TEST(GdbScriptHost, TheTracebackListsTheUsersFramesInnermostFirst)
{
    auto host = makeHost();
    const Outcome nested = run(*host, "local function inner()\n"
                                      "  gdb.write_memory(0x100, {1, nil, 3})\n"
                                      "end\n"
                                      "local function outer()\n"
                                      "  inner()\n"
                                      "end\n"
                                      "outer()\n");
    EXPECT_EQ(nested.status, 2);
    EXPECT_EQ(nested.message, "script:2: bad argument #2 to 'gdb.write_memory' (sequence 1..n expected, element "
                              "[2] is missing)");
    EXPECT_EQ(nested.traceback,
              "script:2: in function 'inner'\nscript:5: in function 'outer'\nscript:7: in main chunk");

    // A function without a name shows where it is defined.
    const Outcome anonymous = run(*host, "local ok = 1\n;(function() error('y') end)()\n");
    EXPECT_EQ(anonymous.message, "script:2: y");
    EXPECT_EQ(anonymous.traceback, "script:2: in function <script:2>\nscript:2: in main chunk");

    // A later run starts with no traceback.
    EXPECT_EQ(run(*host, "error('z')").traceback, "");
}

// The operator against the reference interpreter: each case's expression and what lua5.4 prints for the
// same text through string.format.
TEST(GdbScriptHost, ThePercentOperatorFormatsAsStringFormatDoes)
{
    // The first group covers named placeholders with flags, width and precision; `%(q)%` gives a
    // plain percent sign. A table without names supplies positional arguments, and a single value
    // stands for itself. With nil, false or an empty table the text is left as it is, and a
    // placeholder whose name is missing stays in the output literally.
    const struct
    {
        std::string expression;
        std::string reference;
    } cases[] = {
        {"'%(a)d and %(b)s' % {a = 5, b = 'x'}", "string.format('%d and %s', 5, 'x')"},
        {"'%(v)8.3f|%(n)-4d|%(h)#x' % {v = 3.14159, n = 7, h = 255}", "string.format('%8.3f|%-4d|%#x', 3.14159, 7, 255)"},
        {"'%(p)s is 100%(q)%' % {p = 'all', q = 0}", "string.format('%s is 100%%', 'all')"},
        {"'%s-%s' % {'p', 'q'}", "string.format('%s-%s', 'p', 'q')"},
        {"'%d' % 7", "string.format('%d', 7)"},
        {"'%5.1f' % 2.25", "string.format('%5.1f', 2.25)"},
        {"'abc' % nil", "'abc'"},
        {"'abc' % false", "'abc'"},
        {"'abc' % {}", "'abc'"},
        {"'%(z)d' % {a = 1}", "'%(z)d'"},
    };
    // All references run in a single interpreter call, one print each, so the n-th line of output
    // belongs to the n-th case. That holds as long as no result contains a newline. The code is
    // passed in double quotes to the shell, so a reference must not contain one.
    std::string references;
    for (const auto& each : cases)
        references += "print(" + each.reference + ") ";
    const std::string printed = commandOutput("lua5.4 -e \"" + references + "\"");
    // Catches an interpreter that is absent or rejected the whole text, before any comparison is
    // made.
    ASSERT_FALSE(printed.empty());
    std::istringstream lines(printed);
    auto host = makeHost();
    for (const auto& each : cases)
    {
        // If there are fewer lines than cases this stays empty, and as no case formats to an empty
        // text, the comparison then fails.
        std::string expected;
        std::getline(lines, expected);
        const Outcome outcome = run(*host, "gdb.emit(" + each.expression + ")");
        ASSERT_EQ(outcome.status, 0) << each.expression << ": " << outcome.message;
        // emitted() gives JSON, so the expected text is serialized too, to get the same quotes and
        // escapes.
        EXPECT_EQ(emitted(*host), boost::json::serialize(boost::json::value(expected))) << each.expression;
    }
}

TEST(GdbScriptHost, EmittedValuesBecomeJson)
{
    // Five inputs lead here: a byte that never occurs in UTF-8, an encoded surrogate (ED A0 80),
    // an overlong zero (C0 80), a code point above U+10FFFF (F4 90 80 80) and a sequence cut short
    // (E2 82).
    const std::string utf8Text = "A string is not valid UTF-8, which JSON cannot carry; emit binary data as numbers.";
    // A table becomes an array only if its keys are exactly 1 to n; a hole, a key 0 or a
    // fractional key makes it an object with the keys as text, and an empty table is an object.
    // NaN and the infinities become null. An explicit nil is emitted as null, while a call with no
    // argument is an error. Backslashes are doubled so that Lua, not C++, resolves the escapes.
    const struct
    {
        std::string expression;
        std::string json; // empty: refused with `error`
        std::string error;
    } cases[] = {
        {"{1, 2, 3}", "[1,2,3]", ""},
        {"{}", "{}", ""},
        {"{a = 1}", R"({"a":1})", ""},
        {"{1, 2, nil, 4}", R"({"1":1,"2":2,"4":4})", ""},
        {"{[1] = 'x', [2] = 'y'}", R"(["x","y"])", ""},
        {"{[0] = 'x'}", R"({"0":"x"})", ""},
        {"{[2.5] = true}", R"({"2.5":true})", ""},
        {"0/0", "null", ""},
        {"math.huge", "null", ""},
        {"-math.huge", "null", ""},
        {"nil", "null", ""},
        {"1.5", "1.5E0", ""},
        {"math.mininteger", "-9223372036854775808", ""},
        {"'caf\\xC3\\xA9'", "\"caf\xC3\xA9\"", ""},
        {"'\\xF0\\x9F\\x98\\x80'", "\"\xF0\x9F\x98\x80\"", ""},
        {"'a\\0b'", R"("a\u0000b")", ""},
        {"'\\xFF'", "", utf8Text},
        {"'\\xED\\xA0\\x80'", "", utf8Text},
        {"'\\xC0\\x80'", "", utf8Text},
        {"'\\xF4\\x90\\x80\\x80'", "", utf8Text},
        {"'\\xE2\\x82'", "", utf8Text},
        {"{['\\xFF'] = 1}", "", "A table key is not valid UTF-8, which JSON cannot carry."},
        {"{[true] = 1}", "", "Table key is neither a string nor a number."},
        {"{{print}}", "", "Cannot emit a value of type 'function'."},
        {"print", "", "Cannot emit a value of type 'function'."},
        {"", "", "Cannot emit a value of type 'no value'."},
        {"coroutine.create(print)", "", "Cannot emit a value of type 'thread'."},
    };
    for (const auto& each : cases)
    {
        // A fresh host for each case, so that hasResult can show whether a refused value left
        // anything behind.
        auto host = makeHost();
        const Outcome outcome = run(*host, "gdb.emit(" + each.expression + ")");
        if (each.json.empty())
        {
            EXPECT_EQ(outcome.status, 2) << each.expression;
            EXPECT_EQ(outcome.message, "script:1: " + each.error) << each.expression;
            EXPECT_FALSE(host->hasResult) << each.expression;
        }
        else
        {
            EXPECT_EQ(outcome.status, 0) << each.expression << ": " << outcome.message;
            EXPECT_EQ(emitted(*host), each.json) << each.expression;
        }
    }

    // 2^53 is a float: a double, not an integer.
    auto host = makeHost();
    // The type is checked apart from the value, because 9007199254740992 would also fit an integer
    // exactly.
    ASSERT_EQ(run(*host, "gdb.emit(2^53)").status, 0);
    ASSERT_TRUE(host->result.is_double());
    EXPECT_EQ(host->result.get_double(), 9007199254740992.0);
}

TEST(GdbScriptHost, NestingEndsAt33Levels)
{
    // The first table is level 1 and each turn of the loop wraps it once more, so a count of 33
    // makes 32 arrays around an empty table, which is emitted as {}.
    const std::string nest = "local t = {} for i = 2, %d do t = {t} end gdb.emit(t)";
    auto host = makeHost();
    char source[128];
    std::snprintf(source, sizeof source, nest.c_str(), 33);
    ASSERT_EQ(run(*host, source).status, 0);
    EXPECT_EQ(emitted(*host), std::string(32, '[') + "{}" + std::string(32, ']'));

    // One level more than is accepted.
    std::snprintf(source, sizeof source, nest.c_str(), 34);
    EXPECT_EQ(run(*host, source).message, "script:1: Value nested too deeply.");
    // A table that contains itself is ended by the same depth limit, whether it is walked as an
    // array or, in the next line, as an object.
    EXPECT_EQ(run(*host, "local t = {}\nt[1] = t\ngdb.emit(t)").message, "script:3: Value nested too deeply.");
    EXPECT_EQ(run(*host, "local t = {}\nt.self = t\ngdb.emit(t)").message, "script:3: Value nested too deeply.");
    // The earlier result stays.
    EXPECT_EQ(emitted(*host), std::string(32, '[') + "{}" + std::string(32, ']'));
}

TEST(GdbScriptHost, ASecondEmitReplacesAndAFailingOneKeepsTheResult)
{
    auto host = makeHost();
    // The assert makes the script fail if emitting a function were to succeed, so status 0 shows
    // that the third emit was indeed refused.
    ASSERT_EQ(run(*host, "gdb.emit(1)\ngdb.emit({b = 'two'})\nassert(not pcall(gdb.emit, print))").status, 0);
    EXPECT_EQ(emitted(*host), R"({"b":"two"})");
}

TEST(GdbScriptHost, PrintWritesStringsAndNumbersOnALineEach)
{
    auto host = makeHost();
    // Standard output is caught only around the run and given back before any expectation can
    // print.
    testing::internal::CaptureStdout();
    const Outcome outcome = run(*host, "print('a', 1, nil, true, 'b')\nprint(2.5, {}, 'x\\0y')");
    const std::string written = testing::internal::GetCapturedStdout();
    EXPECT_EQ(outcome.status, 0) << outcome.message;
    // nil, booleans and tables are skipped without leaving an empty line. Each string or number
    // gets a line of its own, with no tabs between them as in Lua's own print, and a string ends
    // at its first zero byte.
    EXPECT_EQ(written, "a\n1\nb\n2.5\nx\n");
}

TEST(GdbScriptHost, SleepWaitsProcessorTime)
{
    auto host = makeHost();
    // os.clock() counts processor time, which hardly moves while a process is suspended. The
    // comparison holds only because sleep() keeps the processor busy until the given seconds of
    // that time have passed.
    const Outcome outcome = run(*host, "local start = os.clock()\nsleep(0.05)\ngdb.emit(os.clock() - start > 0.05)");
    EXPECT_EQ(outcome.status, 0) << outcome.message;
    EXPECT_EQ(emitted(*host), "true");
}

TEST(GdbScriptHost, ArgumentsAreCheckedBeforeAnythingIsContacted)
{
    const std::string bad = "bad argument #";
    // Several cases sit right at a limit: 4194305 values of 4 bytes are 16777220 bytes, 4 over 16
    // MiB; width 1 takes -128 to 255, so 256 and -129 both fail; 65536 is one too many for width
    // 2. Arguments are numbered as the user wrote them. {1, nil, 3} is reported by its missing
    // element, {1, [5] = 2} by its stray key.
    const struct
    {
        std::string source;
        std::string message;
    } cases[] = {
        {"gdb.read_memory(-1, 1)", "bad argument #1 to 'gdb.read_memory' (-1 is out of the range 0 to 0xFFFFFFFF)"},
        {"gdb.read_memory(0x100000000, 1)",
         "bad argument #1 to 'gdb.read_memory' (4294967296 is out of the range 0 to 0xFFFFFFFF)"},
        {"gdb.read_memory(0, 1.5)", "bad argument #2 to 'gdb.read_memory' (number has no integer representation)"},
        {"gdb.read_memory(0, 4194305, 4)",
         "bad argument #2 to 'gdb.read_memory' (4194305 values of 4 bytes exceed the 16 MiB one read returns)"},
        {"gdb.read_memory(0, 16777217)",
         "bad argument #2 to 'gdb.read_memory' (16777217 values of 1 bytes exceed the 16 MiB one read returns)"},
        {"gdb.cont(-5)", "bad argument #1 to 'gdb.cont' (timeout -5 ms is out of the range 0 (no limit) to 4294967295)"},
        {"gdb.run_to(0, 4294967296)",
         "bad argument #2 to 'gdb.run_to' (timeout 4294967296 ms is out of the range 0 (no limit) to 4294967295)"},
        {"gdb.write_memory(0x100, {1, 2}, 3)", "Invalid data width: 3"},
        {"gdb.read_memory(0x100, 1, 8)", "Invalid data width: 8"},
        {"gdb.write_memory(0x100, 5)", "bad argument #2 to 'gdb.write_memory' (table expected, got number)"},
        {"gdb.write_memory(0x100, {1, nil, 3})",
         "bad argument #2 to 'gdb.write_memory' (sequence 1..n expected, element [2] is missing)"},
        {"gdb.write_memory(0x100, {1, 2.5})",
         "bad argument #2 to 'gdb.write_memory' (integer expected for element [2], got a number without an integer "
         "value)"},
        {"gdb.write_memory(0x100, {1, 'x'})",
         "bad argument #2 to 'gdb.write_memory' (integer expected for element [2], got string)"},
        {"gdb.write_memory(0x100, {256})",
         "bad argument #2 to 'gdb.write_memory' (integer 256 of element [1] is out of range for width 1)"},
        {"gdb.write_memory(0x100, {-129})",
         "bad argument #2 to 'gdb.write_memory' (integer -129 of element [1] is out of range for width 1)"},
        {"gdb.write_memory(0x100, {65536}, 2)",
         "bad argument #2 to 'gdb.write_memory' (integer 65536 of element [1] is out of range for width 2)"},
        {"gdb.write_memory(0x100, {x = 1})",
         "bad argument #2 to 'gdb.write_memory' (sequence 1..n expected, got key [x])"},
        {"gdb.write_memory(0x100, {1, [5] = 2})",
         "bad argument #2 to 'gdb.write_memory' (sequence 1..n expected, got key [5])"},
        {"gdb.flash_write(0x100, {300})",
         "bad argument #2 to 'gdb.flash_write' (integer 300 of element [1] is out of range for width 1)"},
        {"gdb.set_watchpoint(0x100, 4, 'modify')",
         "bad argument #3 to 'gdb.set_watchpoint' (invalid option 'modify')"},
        {"gdb.load_binary({})", "bad argument #1 to 'gdb.load_binary' (string expected, got table)"},
        {"gdb.load_binary('x.hex', {})", "bad argument #2 to 'gdb.load_binary' (string expected, got table)"},
        {"gdb.load_binary('x.hex')", "Target unknown."},
        {"gdb.read_register({})", "bad argument #1 to 'gdb.read_register' (string expected, got table)"},
    };
    // The client is never opened: a call that got past its checks would fail on it differently.
    auto client = std::make_shared<GdbClient>("127.0.0.1:1", true, 1);
    auto host = makeHost();
    for (const auto& each : cases)
    {
        const Outcome outcome = run(*host, each.source, client);
        // Status 2 throughout: these are faults of the script, and none may pass for a refusal by
        // a target.
        EXPECT_EQ(outcome.status, 2) << each.source;
        EXPECT_EQ(outcome.message, "script:1: " + each.message) << each.source;
    }
    // With nothing to write the call succeeds even on a client that was never opened.
    EXPECT_EQ(run(*host, "gdb.write_memory(0x100, {})", client).status, 0);
}

TEST(GdbScriptHost, OnlyTheHostsOwnHandleReachesTheHost)
{
    auto host = makeHost();
    // Behind each gdb function is a raw global of the same name that takes the host's handle
    // first. The handle is reported as argument #0, so that the user's own arguments keep their
    // numbers from 1.
    const std::string refused = "script:1: bad argument #0 to 'gdb.emit' (the tvx-gdb instance expected)";
    EXPECT_EQ(run(*host, "emit({}, 1)").message, refused);
    EXPECT_EQ(run(*host, "emit(nil, 1)").message, refused);
    // A userdata given the handle's metatable is still not the handle.
    EXPECT_EQ(run(*host, "local f = io.tmpfile()\n"
                         "debug.setmetatable(f, debug.getmetatable(instance))\n"
                         "emit(f, 1)")
                  .message,
              "script:3: bad argument #0 to 'gdb.emit' (the tvx-gdb instance expected)");
    // None of the refused calls stored its value.
    EXPECT_FALSE(host->hasResult);
    // Every raw function checks its handle before it looks at anything else.
    const Outcome each = run(*host, "local refused = {}\n"
                                    "for name in pairs(gdb) do\n"
                                    "  local ok, message = pcall(_G[name], {}, 0x100, 1)\n"
                                    "  if ok or not message:find(\"to 'gdb.\" .. name .. \"' (the tvx-gdb instance expected)\", 1, true) then\n"
                                    "    refused[#refused + 1] = name .. ': ' .. tostring(message)\n"
                                    "  end\n"
                                    "end\n"
                                    "local count = 0 for _ in pairs(gdb) do count = count + 1 end\n"
                                    "gdb.emit({count, table.concat(refused, '; ')})");
    ASSERT_EQ(each.status, 0) << each.message;
    // 36 is the number of entries in the gdb table; adding or removing a function changes it.
    EXPECT_EQ(emitted(*host), R"([36,""])");
    // gdb.* keep the handle they were made with.
    EXPECT_EQ(run(*host, "instance = nil\ngdb.emit(7)").status, 0);
    EXPECT_EQ(emitted(*host), "7");
    // The script before set `instance` to nil in the same Lua state, so the raw function now gets
    // no handle and refuses.
    EXPECT_EQ(run(*host, "emit(instance, 8)").status, 2);
}

TEST(GdbScriptHost, RequireFindsModulesBesideTheScriptAndCjsonBesideTheProgram)
{
    TemporaryDirectory directory;
    directory.write("m.lua", "return {value = 5}\n");
    // The directory handed over here is the one in which require looks for m.lua.
    auto host = makeHost({directory.directory().string()});
    const Outcome outcome =
        run(*host, "local cjson = require('cjson')\n"
                   "gdb.emit({require('m').value, cjson.decode('[1,2]')[2], cjson.encode({a = 1})})");
    EXPECT_EQ(outcome.status, 0) << outcome.message;
    // The 5 from the Lua module is an integer, whereas cjson decodes numbers as floats, so its 2
    // comes out as 2E0.
    EXPECT_EQ(emitted(*host), R"([5,2E0,"{\"a\":1}"])");
    // Modules in the working directory are not searched.
    EXPECT_EQ(run(*host, "return package.path:find('%./%?') == nil and package.cpath:find('%./%?') == nil or "
                         "error('relative')")
                  .status,
              0);
}

TEST(GdbScriptHost, SymbolsOfTheElfFile)
{
    TemporaryDirectory directory;
    const auto elf = linkProgramElf(directory);
    auto host = makeHost();
    ASSERT_TRUE(host->loadSymbols(elf.string())) << host->errorMessage;
    // The same file is read a second time without the host, so that addresses and counts need not
    // be fixed in the test and can change with the toolchain.
    ElfData reference;
    ASSERT_TRUE(reference.load(elf));
    ElfData::ElfSymbol mainSymbol;
    ASSERT_TRUE(reference.getSymbol("main", mainSymbol));
    std::vector<ElfData::ElfSymbol> all, globals;
    // The flag has the opposite sense in the two interfaces: false here asks for all symbols, as
    // true does in gdb.symbols(), which by default returns the global ones only.
    reference.getSymbols("", false, all);
    reference.getSymbols("", true, globals);
    // Without local symbols in the file the two counts compared below would be equal, and a mix-up
    // of them would go unnoticed.
    ASSERT_GT(all.size(), globals.size());

    const Outcome outcome = run(*host, R"(
        local shared = gdb.symbol('shared_name')
        local counter = gdb.symbol('counter')
        local ok, twin = pcall(gdb.symbol, 'twin')
        local main = gdb.symbol('main')
        local at = gdb.symbol_at(main.address + 1)
        gdb.emit({
          shared = shared.is_global, counter = {counter.is_global, counter.size, counter.offset == nil},
          twin = twin, main = {main.address, main.is_function},
          at = {at.name, at.offset}, nowhere = gdb.symbol_at(0xFFFFFFF0) == nil,
          all = #gdb.symbols('', true), globals = #gdb.symbols(), none = #gdb.symbols('zz'),
          sorted = gdb.symbols('main', true)[1].name,
        }))");
    ASSERT_EQ(outcome.status, 0) << outcome.message;
    const auto& result = host->result.as_object();
    EXPECT_EQ(result.at("shared"), true);
    EXPECT_EQ(boost::json::serialize(result.at("counter")), "[false,4,true]");
    EXPECT_EQ(result.at("twin"), "script:4: 2 local symbols are named \"twin\", and none of them is global.");
    EXPECT_EQ(result.at("main").as_array().at(0).as_int64(), mainSymbol.address);
    EXPECT_EQ(boost::json::serialize(result.at("at")), R"(["main",1])");
    EXPECT_EQ(result.at("nowhere"), true);
    EXPECT_EQ(result.at("all").as_int64(), static_cast<std::int64_t>(all.size()));
    EXPECT_EQ(result.at("globals").as_int64(), static_cast<std::int64_t>(globals.size()));
    EXPECT_EQ(result.at("none").as_int64(), 0);
    // The name is matched anywhere in a symbol, and "domain_init" contains "main"; the list is
    // sorted, which puts it ahead of main itself.
    EXPECT_EQ(result.at("sorted"), "domain_init");

    EXPECT_EQ(run(*host, "gdb.symbols('x', 1)").message,
              "script:1: bad argument #2 to 'gdb.symbols' (boolean expected, got number)");
    EXPECT_EQ(run(*host, "gdb.symbol('nothing_like_it')").message,
              "script:1: The symbol table holds no symbol \"nothing_like_it\".");
    // These functions exist but refuse before they look at their arguments, so the same made-up
    // pair serves for all of them.
    for (const char* name : {"run_to_line", "backtrace", "line_addresses", "read_symbol", "members", "write_symbol"})
        EXPECT_EQ(run(*host, std::string("gdb.") + name + "('x', 1)").message,
                  "script:1: This build of tvx-gdb reads no debug information.")
            << name;
}

TEST(GdbScriptHost, SymbolFilesThatCannotServe)
{
    TemporaryDirectory directory;
    directory.write("text.elf", "not an ELF file at all");
    // Saving a bare memory image gives a well-formed ELF file with one segment and no symbol
    // table, which sets it apart from the text file that is no ELF at all.
    ProgData image(true, 1);
    image.addSegment(0x100, std::vector<std::uint8_t>{1, 2, 3, 4});
    ASSERT_TRUE(ElfData(image).save(directory.path("bare.elf")));
    const auto program = linkProgramElf(directory);

    auto host = makeHost();
    // A good file goes first, so that the failures below have something they could destroy.
    ASSERT_TRUE(host->loadSymbols(program.string()));
    const std::string missing = directory.path("missing.elf").string();
    EXPECT_FALSE(host->loadSymbols(missing));
    EXPECT_EQ(host->errorMessage, "The symbol file '" + missing + "' does not exist.");
    const std::string text = directory.path("text.elf").string();
    EXPECT_FALSE(host->loadSymbols(text));
    // Only the beginning is compared, since the reason that follows comes from reading the file.
    EXPECT_EQ(host->errorMessage.rfind("Unable to read the symbol file '" + text + "'. ", 0), 0u) << host->errorMessage;
    const std::string bare = directory.path("bare.elf").string();
    EXPECT_FALSE(host->loadSymbols(bare));
    EXPECT_EQ(host->errorMessage, "The symbol file '" + bare + "' holds no symbol table.");
    // The first file still answers.
    EXPECT_EQ(run(*host, "gdb.emit(gdb.symbol('main').name)").status, 0);
    EXPECT_EQ(emitted(*host), "\"main\"");
}

TEST(GdbScriptHost, QueryTargetGivesTheBuiltInFlashChip)
{
    auto host = makeHost();
    // Before query_target() the host has no chip definition, so load_binary() stops there and
    // never looks for the file.
    EXPECT_EQ(run(*host, "gdb.load_binary('image.hex')").message, "script:1: Target unknown.");
    const Outcome outcome = run(*host, "gdb.emit(gdb.query_target())");
    ASSERT_EQ(outcome.status, 0) << outcome.message;
    EXPECT_EQ(emitted(*host), "true");
    ASSERT_TRUE(host->chipDef.hasDefinition());
    AddressRangeMap flash;
    ASSERT_TRUE(host->chipDef.getFlashAddressFilter(flash));
    // 64 KiB of flash starting at 0x8000000, so the last byte is at 0x800FFFF.
    EXPECT_EQ(flash, (AddressRangeMap{{0x8000000, 0x10000}}));
    SectorMask sectors;
    // The first range lies wholly inside the flash. The second starts at the last byte and runs
    // one byte past the end, which is enough to have it refused.
    ASSERT_TRUE(host->chipDef.updateFlashSectorMask(0x8004000, 0x4001, sectors));
    EXPECT_FALSE(host->chipDef.updateFlashSectorMask(0x800FFFF, 2, sectors));
    // Erasing takes its four blocks of 16 KiB.
    AddressRangeMap erased;
    // 0x4001 bytes from 0x8004000 fill one block of 0x4000 and reach one byte into the next, so
    // both blocks are taken whole: 0x8000 bytes.
    host->flashBlocks.addTouchedBlocks(0x8004000, 0x4001, erased);
    EXPECT_EQ(erased, (AddressRangeMap{{0x8004000, 0x8000}}));
}

} // namespace
} // namespace gdb_script_test_cases
