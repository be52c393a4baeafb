// The GDB tools' arguments against the fake tvx-gdb, which records how it was run: the connection's
// refusals and the values that pass, the refusals of the script, symbol and frame tools, the words of the
// symbol runs, the recipes of where and backtrace, and result shapes that only a fake document shows.
#include "GdbToolServer.h"

#include "image/JsonParse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace agent_gdb_tool_argument_cases
{
namespace
{

using namespace agent_gdb_test;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test has its own tools directory, so the records counted in one test are not mixed with
// those of another.
class FakeClient : public ::testing::Test
{
protected:
    FakeClient() : server(tools.path(), home.path()) {}

    // The refused-arguments answer, and that no tvx-gdb ran for it.
    void expectRefused(const std::string& tool, const std::string& arguments, const std::string& message)
    {
        // The records pile up over a test, so the count before the call is the baseline for the
        // check after it.
        const std::size_t runsBefore = tools.clientRuns().size();
        const ToolAnswer answer = server.call(tool, arguments);
        // A failed ASSERT leaves this helper alone, not the test that called it, so the remaining
        // cases still run.
        ASSERT_TRUE(answer.wellFormed) << arguments;
        EXPECT_TRUE(answer.isError) << arguments;
        EXPECT_EQ(answer.text, message) << arguments;
        // The expected object is built with rapidjson so that quotes in the message are escaped as
        // in the answer. The texts are compared whole, so the order ok, error, refused matters and
        // a further member would fail.
        rapidjson::Document expected(rapidjson::kObjectType);
        auto& allocator = expected.GetAllocator();
        expected.AddMember("ok", false, allocator);
        expected.AddMember("error", rapidjson::Value(message.c_str(), allocator), allocator);
        expected.AddMember("refused", "arguments", allocator);
        EXPECT_EQ(structuredText(answer), toCompactJson(expected)) << arguments;
        EXPECT_EQ(tools.clientRuns().size(), runsBefore) << "no tvx-gdb for " << arguments;
    }

    // Runs the call against the fake and returns its record.
    rapidjson::Document recorded(const std::string& tool, const std::string& arguments)
    {
        // As in expectRefused, the number of records is compared before and after; here the call
        // has to add exactly one.
        const std::size_t runsBefore = tools.clientRuns().size();
        const ToolAnswer answer = server.call(tool, arguments);
        EXPECT_TRUE(answer.wellFormed) << arguments;
        EXPECT_FALSE(answer.structured.IsObject() && answer.structured.HasMember("refused"))
            << arguments << ": " << answer.text;
        auto runs = tools.clientRuns();
        EXPECT_EQ(runs.size(), runsBefore + 1) << arguments;
        // Without a new record the last one would belong to an earlier call, or there would be
        // none to take. A null document is returned instead, which callers detect with IsObject.
        if (runs.size() != runsBefore + 1)
            return rapidjson::Document();
        // A rapidjson document cannot be copied, so the last record is moved out of the list.
        return std::move(runs.back());
    }

    // Gives the Lua text that the tool wrote to the standard input of tvx-gdb, or an empty text
    // when the call left no usable record.
    std::string recipe(const std::string& tool, const std::string& arguments)
    {
        const rapidjson::Document run = recorded(tool, arguments);
        return run.IsObject() ? run["stdin"].GetString() : "";
    }

    // Looks for the words next to each other and in order, so {"--limit", "100"} matches only when
    // the value directly follows its option.
    static bool holds(const std::vector<std::string>& words, const std::vector<std::string>& sequence)
    {
        return std::search(words.begin(), words.end(), sequence.begin(), sequence.end()) != words.end();
    }

    // The order of these members matters: the server's constructor takes the paths of the two
    // directories, and destruction runs in reverse, so the server goes before the directories are
    // removed.
    FakeTools tools;
    TempDirectory home;
    GdbToolServer server;
};

// Members without braces. As a plain pointer it needs a std::string on one side of each
// concatenation.
const char* const kSim = R"("target":"Sim29_JTAG","emu_port":"sim")";

TEST_F(FakeClient, ConnectionRefusalsStartNoChild)
{
    const std::string kPassOne = "Pass one of 'session_id', 'port', or 'target' with 'emu_port': each names the "
                                 "server the call runs against.";
    const std::string kCoreAndAp =
        "'core' and 'ap' both select what the server attaches to; pass one of them. 'core' names a CPU and lets the "
        "target script choose its access port, 'ap' names the port directly (the security access ports have no "
        "core number).";
    // Each row is a piece of an argument object with its refusal. The numbers sit just outside the
    // ranges, such as port 0 and 65536 around 1 to 65535. 9223372036854775808 is 2^63, one more
    // than a signed 64-bit integer holds, so it is refused as no integer and not as out of range;
    // 1000.0 has an integral value but is not an integer in JSON.
    const std::pair<std::string, std::string> cases[] = {
        {R"("target":"Sim29_JTAG","session_id":"gdb-1")", kPassOne},
        {R"("port":4711,"session_id":"gdb-1")", kPassOne},
        {R"("emu_port":"sim","port":4711)", kPassOne},
        {R"("session_id":"")", "'session_id' is empty; pass the id gdb_session_start returned, or omit it."},
        {R"("port":0)", "'port' must be between 1 and 65535."},
        {R"("port":65536)", "'port' must be between 1 and 65535."},
        {R"("port":9223372036854775808)", "'port' must be an integer."},
        {std::string(kSim) + R"(,"core":4)", "'core' must be 1, 2 or 3."},
        {std::string(kSim) + R"(,"core":0)", "'core' must be 1, 2 or 3."},
        {std::string(kSim) + R"(,"ap":256)", "'ap' must be an access port number from 0 to 255."},
        {std::string(kSim) + R"(,"ap":-1)", "'ap' must be an access port number from 0 to 255."},
        {std::string(kSim) + R"(,"core":2,"ap":0)", kCoreAndAp},
        {std::string(kSim) + R"(,"lau_size":3)", "'lau_size' must be 1 or 2 bytes."},
        {std::string(kSim) + R"(,"timeout_ms":999)", "'timeout_ms' must be between 1000 and 600000."},
        {std::string(kSim) + R"(,"timeout_ms":600001)", "'timeout_ms' must be between 1000 and 600000."},
        {std::string(kSim) + R"(,"timeout_ms":18446744073709551615)", "'timeout_ms' must be an integer."},
        // The registry's type check answers before the handler.
        {R"("target":"Sim29_JTAG","emu_port":5)", "'emu_port' must be of type string."},
        {std::string(kSim) + R"(,"timeout_ms":1000.0)", "'timeout_ms' must be of type integer."},
    };
    // The same rows go through a script, a frame and an MCU tool, which have to refuse a
    // connection in the same words. Each call carries the tool's own required arguments, so the
    // connection is the one thing wrong with it.
    for (const auto& [connection, message] : cases)
    {
        // The raw string has the delimiter x because the script ends in a parenthesis followed by
        // a quote, which would close a plain raw string.
        expectRefused("run_gdb_script", R"x({"script":"gdb.emit(1)",)x" + connection + "}", message);
        expectRefused("where", R"({"elf":"a.out",)" + connection + "}", message);
        expectRefused("mcu_status", "{" + connection + "}", message);
    }
}

TEST_F(FakeClient, TheLimitsOfTheConnectionPass)
{
    // Both ends of the port range, the neighbours of the refused 0 and 65536.
    for (const char* port : {"1", "65535"})
    {
        const rapidjson::Document run = recorded("run_gdb_script", std::string(R"({"script":"x","port":)") + port + "}");
        ASSERT_TRUE(run.IsObject());
        EXPECT_TRUE(holds(FakeTools::argv(run), {"--port", port}));
    }
    // Values on the accepted side of each limit. Access port 0 is among them, so a zero has to
    // count as a given value and not as an absent one.
    for (const char* extra : {R"("timeout_ms":1000)", R"("timeout_ms":600000)", R"("core":2)", R"("ap":0)",
                              R"("lau_size":2)", R"("elf":"/tmp/app.out")"})
    {
        const rapidjson::Document run =
            recorded("run_gdb_script", std::string(R"({"script":"x",)") + kSim + "," + extra + "}");
        ASSERT_TRUE(run.IsObject()) << extra;
    }
    const rapidjson::Document withElf =
        recorded("run_gdb_script", std::string(R"({"script":"x","lau_size":2,"elf":"/tmp/a b.out",)") + kSim + "}");
    // The path with a blank has to arrive as one word. The closing "-" follows the options, and
    // the script itself travels on standard input.
    EXPECT_TRUE(holds(FakeTools::argv(withElf), {"--lausize", "2", "--elf", "/tmp/a b.out", "-"}));
}

TEST_F(FakeClient, RefusalsOfTheScriptSymbolAndFrameTools)
{
    // A missing script and an empty one are told apart by their messages.
    expectRefused("run_gdb_script", std::string("{") + kSim + "}",
                  "run_gdb_script requires 'script' (inline Lua; pass the value to return to gdb.emit).");
    expectRefused("run_gdb_script", std::string(R"({"script":"",)") + kSim + "}",
                  "run_gdb_script requires a non-empty 'script'.");
    const std::string kWhere = "where requires 'elf': the path of the application's ELF file, which the function "
                               "and the source position are read from.";
    const std::string kBacktrace = "backtrace requires 'elf': the path of the application's ELF file, which the "
                                   "frames, the function names and the source positions are read from.";
    expectRefused("where", std::string("{") + kSim + "}", kWhere);
    expectRefused("backtrace", std::string("{") + kSim + "}", kBacktrace);
    // 65 and 0 are the nearest values outside the range 1 to 64.
    expectRefused("backtrace", std::string(R"({"elf":"a.out","max_frames":65,)") + kSim + "}",
                  "'max_frames' must be between 1 and 64.");
    expectRefused("backtrace", std::string(R"({"elf":"a.out","max_frames":0,)") + kSim + "}",
                  "'max_frames' must be between 1 and 64.");
    const std::string kFile =
        "Provide 'file': the path of the ELF file (the compiler's .out) whose symbol table is to be read.";
    // Without any argument the file is what is asked for, and symbol_address with only a name gets
    // the same message, so both tools share this check.
    expectRefused("symbol_list", "{}", kFile);
    expectRefused("symbol_address", R"({"name":"main"})", kFile);
    expectRefused("symbol_address", R"({"file":"a.out"})",
                  "symbol_address requires 'name': the symbol to look up, as the .map file spells it.");
    // The limits are tried from both sides here, while the accepted maximum of 500 is covered by
    // the test of the words.
    expectRefused("symbol_list", R"({"file":"a.out","limit":0})", "'limit' must be between 1 and 500.");
    expectRefused("symbol_list", R"({"file":"a.out","limit":501})", "'limit' must be between 1 and 500.");
    expectRefused("symbol_list", R"({"file":"a.out","timeout_ms":999})",
                  "'timeout_ms' must be between 1000 and 600000.");
}

TEST_F(FakeClient, TheWordsOfTheSymbolRuns)
{
    // Returns the argument vector of one symbol_list run, so each line below compares a JSON
    // argument with the words it turns into.
    const auto words = [this](const std::string& arguments) { return FakeTools::argv(recorded("symbol_list", arguments)); };
    const auto byDefault = words(R"({"file":"a.out"})");
    EXPECT_TRUE(holds(byDefault, {"--limit", "100"}));
    // The options left out matter as much as those present: local symbols and filtering have to be
    // asked for.
    EXPECT_THAT(byDefault, ::testing::Not(::testing::Contains("--all")));
    EXPECT_THAT(byDefault, ::testing::Not(::testing::Contains("--filter")));
    EXPECT_TRUE(holds(words(R"({"file":"a.out","limit":500})"), {"--limit", "500"}));
    EXPECT_THAT(words(R"({"file":"a.out","include_local":true})"), ::testing::Contains("--all"));
    // An empty filter counts as no filter, so the option is dropped and not passed with an empty
    // word.
    EXPECT_THAT(words(R"({"file":"a.out","filter":""})"), ::testing::Not(::testing::Contains("--filter")));
    EXPECT_TRUE(holds(words(R"({"file":"a.out","filter":"delta"})"), {"--filter", "delta"}));
}

TEST_F(FakeClient, TheFrameRecipesWriteTheLimitAsGiven)
{
    // pcall turns a Lua error into a return value, so the recipe can still report what it has when
    // the position cannot be read.
    const std::string where = recipe("where", std::string(R"({"elf":"a.out",)") + kSim + "}");
    EXPECT_THAT(where, HasSubstr("pcall(gdb.where)"));
    // Without 'max_frames' the recipe has to write the default of 16.
    EXPECT_THAT(recipe("backtrace", std::string(R"({"elf":"a.out",)") + kSim + "}"),
                HasSubstr("pcall(gdb.backtrace, 16)"));
    EXPECT_THAT(recipe("backtrace", std::string(R"({"elf":"a.out","max_frames":64,)") + kSim + "}"),
                HasSubstr("pcall(gdb.backtrace, 64)"));
    // A user's script has to arrive unaltered, comment included. The \n in the raw string is a
    // JSON escape, so the tool sees a real line break, as the expected text has it.
    EXPECT_EQ(recipe("run_gdb_script", std::string(R"x({"script":"gdb.emit(1)\n-- as given",)x") + kSim + "}"),
              "gdb.emit(1)\n-- as given");
}

TEST_F(FakeClient, ASuccessfulRunKeepsItsDiagnostics)
{
    // The fake's behaviour is JSON whose 'stdout' is itself a JSON text, hence the escaped quotes
    // inside the raw string. The line break that ends 'stderr' is missing from the expected
    // diagnostics, so the tool has to trim it.
    tools.clientBehaviour(R"({"stdout":"{\"report\":\"tvx-gdb-result\",\"exit_code\":0,\"result\":[1,2]}",)"
                          R"("stderr":"note: slow probe\n"})");
    const ToolAnswer answer = server.call("run_gdb_script", std::string(R"({"script":"x",)") + kSim + "}");
    EXPECT_FALSE(answer.isError);
    EXPECT_EQ(answer.text, "[1,2]");
    EXPECT_EQ(structuredText(answer), R"({"ok":true,"result":[1,2],"exit_code":0,"diagnostics":"note: slow probe"})");
}

TEST_F(FakeClient, AFailedSymbolRunAndItsHint)
{
    // The exit code stands both in the document and as the exit status of the fake, so the two
    // agree as in a real failed run.
    tools.clientBehaviour(R"({"stdout":"{\"report\":\"tvx-gdb-result\",\"exit_code\":1,\"layer\":\"client\",)"
                          R"(\"error\":\"no symbol 'x' in a.out\"}","exit":1})");
    const ToolAnswer missing = server.call("symbol_address", R"({"file":"a.out","name":"x"})");
    EXPECT_TRUE(missing.isError);
    EXPECT_THAT(missing.text, ::testing::EndsWith(
                                  " Use symbol_list with a 'filter' to find the name, and check that the file is "
                                  "the image on the target."));
    EXPECT_FALSE(missing.structured["ok"].GetBool());
    EXPECT_EQ(missing.structured["exit_code"].GetInt(), 1);
    EXPECT_THAT(missing.structured["error"].GetString(), HasSubstr("no symbol 'x' in a.out"));
    // The behaviour file is still in place, so symbol_list fails in the same way. The hint about
    // symbol_list belongs to symbol_address and may not be added here.
    const ToolAnswer listed = server.call("symbol_list", R"({"file":"a.out"})");
    EXPECT_TRUE(listed.isError);
    EXPECT_EQ(listed.text, listed.structured["error"].GetString()) << "no hint";
}

// Builds a JSON array of the given length: 3 gives [0,1,2] and 0 gives []. The values start again
// at 0 after 255, so each fits the smallest width and a refusal can only come from the length.
std::string manyValues(std::size_t count)
{
    std::string values = "[";
    for (std::size_t at = 0; at < count; ++at)
        values += (at == 0 ? "" : ",") + std::to_string(at % 256);
    return values + "]";
}

TEST_F(FakeClient, RefusalsOfTheMcuTools)
{
    // Starts with a comma and ends with the closing brace, so it completes an object left open
    // after at least one member. Calls without members of their own build the whole object from
    // kSim instead.
    const std::string sim = std::string(",") + kSim + "}";
    const std::string kReadAddress = "mcu_read_memory requires 'address' (an integer or a '0x...' string).";
    // Each of these gets the message of a missing address: a negative number, a prefix without
    // digits, 4294967296 or 2^32 as the first value beyond 32 bits, an empty text, a fraction and
    // null.
    for (const char* address : {"-1", R"("0x")", "4294967296", R"("")", "1.5", "null"})
        expectRefused("mcu_read_memory", std::string(R"({"address":)") + address + sim, kReadAddress);
    expectRefused("mcu_read_memory", "{" + std::string(kSim) + "}", kReadAddress);
    expectRefused("mcu_read_memory", R"({"address":16,"count":0)" + sim, "'count' must be between 1 and 4096.");
    expectRefused("mcu_read_memory", R"({"address":16,"count":4097)" + sim, "'count' must be between 1 and 4096.");
    expectRefused("mcu_read_memory", R"({"address":16,"width":3)" + sim, "'width' must be 1, 2 or 4 bytes.");
    // 2^63 does not fit a signed 64-bit integer, so it fails as a number before the widths 1, 2
    // and 4 are considered.
    expectRefused("mcu_read_memory", R"({"address":16,"width":9223372036854775808)" + sim,
                  "'width' must be an integer.");
    expectRefused("mcu_read_registers", R"({"registers":[1])" + sim, "'registers' must be an array of register names.");
    // One entry that is not a string spoils the array, even after a valid name.
    expectRefused("mcu_read_registers", R"({"registers":["PC",null])" + sim,
                  "'registers' must be an array of register names.");

    const std::string kWriteAddress = "mcu_write_memory requires 'address' (an integer or a '0x...' string).";
    expectRefused("mcu_write_memory", R"({"values":[1])" + sim, kWriteAddress);
    expectRefused("mcu_write_memory", R"({"address":"0x","values":[1])" + sim, kWriteAddress);
    expectRefused("mcu_write_memory", R"({"address":16,"values":[])" + sim,
                  "mcu_write_memory requires a non-empty 'values' array.");
    // 4097 is one unit over the limit, which counts values and not bytes.
    expectRefused("mcu_write_memory", R"({"address":16,"values":)" + manyValues(4097) + sim,
                  "'values' holds more than 4096 units.");
    // Entries are numbered from 0 and the first bad one is named. 1 and 0xFF, which is 255, fit
    // one byte; 256 is 0x100 and stands at index 2; the 300 after it is not mentioned.
    expectRefused("mcu_write_memory", R"({"address":16,"width":1,"values":[1,"0xFF",256,300])" + sim,
                  "'values' entry 2 (0x100) does not fit a width of 1 bytes.");
    // 65536 is 0x10000, one more than two bytes can hold.
    expectRefused("mcu_write_memory", R"({"address":16,"width":2,"values":[65536])" + sim,
                  "'values' entry 0 (0x10000) does not fit a width of 2 bytes.");
    expectRefused("mcu_write_memory", R"({"address":16,"values":[1,-1])" + sim,
                  "'values' entries must be integers or '0x...' strings.");

    const std::string kValue = "mcu_write_register requires 'value' (an integer of zero or more, or a '0x...' "
                               "string, of up to 64 bits).";
    expectRefused("mcu_write_register", R"({"value":1)" + sim, "mcu_write_register requires a 'register' name.");
    // The text 18446744073709551616 is 2^64, the first value that needs more than 64 bits. As a
    // string it reaches the tool's own parsing, beyond what a JSON integer could carry.
    for (const char* value : {"-1", "1.5", R"("0x")", R"("18446744073709551616")", "true"})
        expectRefused("mcu_write_register", std::string(R"({"register":"XA0","value":)") + value + sim, kValue);
    expectRefused("mcu_write_register", R"({"register":"XA0")" + sim, kValue);
    // 2^64 - 1 fits 64 bits and so passes the check above, but PC is not a register pair. The
    // refusal shows the value in hexadecimal even though it was given in decimal.
    expectRefused("mcu_write_register", R"({"register":"PC","value":18446744073709551615)" + sim,
                  "The value 0xFFFFFFFFFFFFFFFF does not fit the register PC; only the 64-bit C29 register pairs "
                  "(XA, XD, XM) hold a value of 2^63 or more.");
    // XA without a number does not count as a pair, while XA0 does in the recipe test below.
    // 0x8000000000000000 is 2^63, the smallest value the rule restricts to pairs.
    expectRefused("mcu_write_register", R"({"register":"XA","value":"0x8000000000000000")" + sim,
                  "The value 0x8000000000000000 does not fit the register XA; only the 64-bit C29 register pairs "
                  "(XA, XD, XM) hold a value of 2^63 or more.");

    const std::string kEither =
        "mcu_run_to needs either 'address' (an integer or a '0x...' string) or 'file' with 'line', not both.";
    // Neither form given and both forms mixed get one message; a lone 'line' or 'file' beside the
    // address is enough to count as a mixture.
    expectRefused("mcu_run_to", "{" + std::string(kSim) + "}", kEither);
    expectRefused("mcu_run_to", R"({"address":16,"line":3)" + sim, kEither);
    expectRefused("mcu_run_to", R"({"address":16,"file":"m.c")" + sim, kEither);
    // An address that is present but invalid gets its own message, since the choice between the
    // two forms is already made.
    expectRefused("mcu_run_to", R"({"address":-16)" + sim,
                  "mcu_run_to requires 'address' (an integer or a '0x...' string).");
    // The line form is checked in the order file, line, ELF file, so the message names the first
    // one missing.
    expectRefused("mcu_run_to", R"({"line":3)" + sim,
                  "Running to a line needs 'file': the source file, as a whole path or as its trailing part, such as "
                  "'motor.c'.");
    expectRefused("mcu_run_to", R"({"file":"m.c","line":0,"elf":"a.out")" + sim,
                  "Running to a line needs 'line': the line number.");
    expectRefused("mcu_run_to", R"({"file":"m.c")" + sim, "Running to a line needs 'line': the line number.");
    expectRefused("mcu_run_to", R"({"file":"m.c","line":3)" + sim,
                  "Running to a line needs 'elf': the application's ELF file, whose debug information says where "
                  "the line begins.");
    expectRefused("mcu_run_to", R"({"address":16,"run_timeout_ms":0)" + sim,
                  "'run_timeout_ms' must be between 1 and 585000.");
    // 585000 plus the 15000 ms reserved for the server makes 600000, the upper limit of
    // 'timeout_ms'.
    expectRefused("mcu_run_to", R"({"address":16,"run_timeout_ms":585001)" + sim,
                  "'run_timeout_ms' must be between 1 and 585000.");
    // 5000 + 15000 = 20000, so a bound of 10000 ms on the whole call could not cover the run.
    expectRefused("mcu_run_to", R"({"address":16,"run_timeout_ms":5000,"timeout_ms":10000)" + sim,
                  "'timeout_ms' must be at least 20000: 'run_timeout_ms' plus 15000 ms for the server to start and "
                  "attach.");
    // Without 'run_timeout_ms' the default of 5000 enters the sum, so 19999 falls short by one
    // millisecond.
    expectRefused("mcu_run_to", R"({"address":16,"timeout_ms":19999)" + sim,
                  "'timeout_ms' must be at least 20000: 'run_timeout_ms' plus 15000 ms for the server to start and "
                  "attach.");

    // The other tools take 'port' to reach a running server, but a session start does not have
    // this argument.
    expectRefused("gdb_session_start", R"({"target":"Sim29_JTAG","emu_port":"sim","port":4711})",
                  "Unknown argument 'port'; the tool's input schema lists the ones it takes.");
    expectRefused("gdb_session_start", R"({"target":"Sim29_JTAG","emu_port":"sim","core":2,"ap":0})",
                  "'core' and 'ap' both select what the server attaches to; pass one of them. 'core' names a CPU and "
                  "lets the target script choose its access port, 'ap' names the port directly (the security access "
                  "ports have no core number).");
    // expectRefused counts runs of tvx-gdb alone, so the servers are checked here for the whole
    // test.
    EXPECT_THAT(tools.serverStarts(), ::testing::IsEmpty());
}

TEST_F(FakeClient, TheLimitsOfTheMcuToolsPass)
{
    const std::string sim = std::string(",") + kSim + "}";
    // The checks of this test lie inside recorded(): each call has to pass and add one run. The
    // returned records are not needed.
    recorded("mcu_write_memory", R"({"address":16,"values":)" + manyValues(4096) + sim);
    // 0xFFFFFFFF is 4294967295, the largest address and the largest value of four bytes; the
    // values give it once as a number and once as a string.
    recorded("mcu_write_memory", R"({"address":"0xFFFFFFFF","width":4,"values":[4294967295,"0xFFFFFFFF"])" + sim);
    recorded("mcu_read_memory", R"({"address":4294967295,"count":4096,"width":1)" + sim);
    recorded("mcu_run_to", R"({"address":16,"run_timeout_ms":585000)" + sim);
    // Exactly the sum 5000 + 15000, the neighbour of the refused 19999.
    recorded("mcu_run_to", R"({"address":16,"run_timeout_ms":5000,"timeout_ms":20000)" + sim);
    // An empty list of registers is accepted, unlike the empty 'values' of a write.
    recorded("mcu_read_registers", R"({"registers":[])" + sim);
}

TEST_F(FakeClient, TheMcuRecipesWriteNumbersAndNamesAsTheySay)
{
    const std::string sim = std::string(",") + kSim + "}";
    // 0x30200040 is 807403584, so both spellings of the address have to give the same script. The
    // recipe writes the default width of 4, and read_memory takes the address, the count and then
    // the width.
    const std::string byText = recipe("mcu_read_memory", R"({"address":"0x30200040","count":2)" + sim);
    EXPECT_EQ(byText, recipe("mcu_read_memory", R"({"address":807403584,"count":2)" + sim));
    EXPECT_EQ(byText, "gdb.emit({address = 807403584, width = 4, values = gdb.read_memory(807403584, 2, 4)})\n");

    // 0xBEEF becomes 48879 and 0x10 becomes 16. The values are read back with the same address,
    // count and width, so the answer shows what the memory holds after the write.
    EXPECT_THAT(recipe("mcu_write_memory", R"({"address":"0x10","width":2,"values":["0xBEEF",7])" + sim),
                ::testing::StartsWith("gdb.write_memory(16, {48879, 7}, 2)\n"
                                      "gdb.emit({address = 16, width = 2, written = 2, readback = "
                                      "gdb.read_memory(16, 2, 2)})\n"));
    // Register values are written in hexadecimal. Where Lua has 64-bit integers, a decimal literal
    // this large turns into a float and loses digits, while a hexadecimal one wraps around and
    // keeps all 64 bits.
    EXPECT_THAT(recipe("mcu_write_register", R"({"register":"XA0","value":18446744073709551615)" + sim),
                HasSubstr("gdb.write_register(\"XA0\", 0xFFFFFFFFFFFFFFFF)\n"));
    // The number is parsed and written anew, so 0xabc comes out as 0xABC, just as the decimal 10
    // below becomes 0xA.
    EXPECT_THAT(recipe("mcu_write_register", R"({"register":"PC","value":"0xabc")" + sim),
                HasSubstr("gdb.write_register(\"PC\", 0xABC)\n"));
    // After JSON decoding the name holds a quote, a backslash and a line break. The recipe has to
    // escape all three again, or the name would end the Lua string early and the rest would be
    // read as code.
    EXPECT_THAT(recipe("mcu_write_register", R"({"register":"A\"b\\c\nd","value":10)" + sim),
                HasSubstr(R"(gdb.write_register("A\"b\\c\nd", 0xA))"));
    // A tab becomes the decimal escape \009. Lua reads up to three digits there, so the full three
    // keep a digit that follows from being taken into the escape.
    EXPECT_THAT(recipe("mcu_read_registers", R"({"registers":["PC","X\tY\r"])" + sim),
                ::testing::StartsWith("local names = {\"PC\", \"X\\009Y\\r\"}\n"));
    // Without 'registers' the names are not written into the recipe by the tool; the script has a
    // table of names and has to sort it.
    EXPECT_THAT(recipe("mcu_read_registers", "{" + std::string(kSim) + "}"), HasSubstr("table.sort(names)"));
    // Here the file name stands in single quotes, so the apostrophe is escaped along with the
    // backslashes. The 5000 is the default run time, since the call gives none.
    EXPECT_THAT(recipe("mcu_run_to", R"({"file":"C:\\src\\it's.c","line":12,"elf":"a.out")" + sim),
                ::testing::StartsWith(R"(local reached = gdb.run_to_line('C:\\src\\it\'s.c', 12, 5000))"));
    // 0x8010 is 32784, and the given 250 ms replaces the default.
    EXPECT_THAT(recipe("mcu_run_to", R"({"address":"0x8010","run_timeout_ms":250)" + sim),
                ::testing::StartsWith("local reached = gdb.run_to(32784, 250)\n"));
    EXPECT_THAT(recipe("mcu_halt", "{" + std::string(kSim) + "}"), ::testing::StartsWith("gdb.remote_command(\"halt\")"));
    EXPECT_THAT(recipe("mcu_resume", "{" + std::string(kSim) + "}"),
                ::testing::StartsWith("gdb.remote_command(\"resume\")"));
    EXPECT_THAT(recipe("mcu_reset", "{" + std::string(kSim) + "}"), ::testing::StartsWith("gdb.remote_command(\"reset\")"));
}

TEST_F(FakeClient, RegisterPairsComeBackUnsignedOnlyFromASuccessfulRun)
{
    // The %1% is a placeholder for the exit code. Of the names, XA0 and XD12 are numbered register
    // pairs; A0 is a single register, and XAB looks like a pair but has no number.
    const std::string document = R"({"report":"tvx-gdb-result","exit_code":%1%,"result":{"registers":)"
                                 R"({"XA0":-1,"XD12":-9223372036854775808,"A0":-1,"XAB":-1}}})";
    // Fills in the status both in the document and as the exit status of the fake, so the run is
    // consistent. Building the outer object with rapidjson escapes the quotes of the inner
    // document.
    const auto behaviour = [&](int status)
    {
        rapidjson::Document fake(rapidjson::kObjectType);
        std::string text = document;
        text.replace(text.find("%1%"), 3, std::to_string(status));
        fake.AddMember("stdout", rapidjson::Value(text.c_str(), fake.GetAllocator()), fake.GetAllocator());
        fake.AddMember("exit", status, fake.GetAllocator());
        tools.clientBehaviour(toCompactJson(fake));
    };
    behaviour(0);
    const ToolAnswer read = server.call("mcu_read_registers", "{" + std::string(kSim) + "}");
    ASSERT_FALSE(read.isError) << read.text;
    // For the pairs, -1 becomes 2^64 - 1 and -9223372036854775808 becomes 2^63, the same bits read
    // without a sign. A0 and XAB keep their -1.
    EXPECT_EQ(toCompactJson(read.structured["result"]),
              R"({"registers":{"XA0":18446744073709551615,"XD12":9223372036854775808,"A0":-1,"XAB":-1}})");
    EXPECT_EQ(read.text, toCompactJson(read.structured["result"]));
    // The same registers with exit code 7: the result of a failed run is passed on as the script
    // left it, with its signs.
    behaviour(7);
    const ToolAnswer failed = server.call("mcu_read_registers", "{" + std::string(kSim) + "}");
    ASSERT_TRUE(failed.isError);
    EXPECT_EQ(toCompactJson(failed.structured["result"]),
              R"({"registers":{"XA0":-1,"XD12":-9223372036854775808,"A0":-1,"XAB":-1}})");
}

TEST_F(FakeClient, ASessionServerIsStartedNonIntrusiveUnlessAsked)
{
    const ToolAnswer started = server.call("gdb_session_start", R"({"target":"Sim29_JTAG","emu_port":"sim"})");
    ASSERT_FALSE(started.isError) << started.text;
    // The first session has to be stopped before the second start, which would otherwise be
    // refused.
    ASSERT_TRUE(server.call("gdb_session_stop").wellFormed);
    const ToolAnswer halting =
        server.call("gdb_session_start", R"({"target":"Sim29_JTAG","emu_port":"sim","non_intrusive":false})");
    ASSERT_FALSE(halting.isError) << halting.text;
    EXPECT_FALSE(halting.structured["non_intrusive"].GetBool());
    ASSERT_TRUE(server.call("gdb_session_stop").wellFormed);
    const auto starts = tools.serverStarts();
    // Also guards the indexing below. The records are in the order of the starts, so the default
    // start comes first and the halting one second.
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_THAT(FakeTools::argv(starts[0]), ::testing::Contains("--non-intrusive"));
    EXPECT_THAT(FakeTools::argv(starts[0]), ::testing::Not(::testing::Contains("--single")));
    EXPECT_THAT(FakeTools::argv(starts[1]), ::testing::Not(::testing::Contains("--non-intrusive")));
}

TEST_F(FakeClient, TheCatalogueRowsOfTheGdbTools)
{
    // The reply starts with other text, so the parse below fails unless onRequest replaces it.
    std::string reply = "left over";
    server.server().onRequest(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", reply);
    rapidjson::Document response;
    ASSERT_TRUE(parseJson(response, reply)) << reply;
    // This name hides the fixture's 'tools', so from here on it means the catalogue and not the
    // fakes.
    const rapidjson::Value& tools = response["result"]["tools"];
    // The tools in their catalogue order, each with its expected readOnlyHint. Tools that change
    // the target, run a script or start or stop a session are false.
    const std::pair<const char*, bool> rows[] = {
        {"run_gdb_script", false}, {"symbol_address", true}, {"symbol_list", true}, {"where", true},
        {"backtrace", true}, {"mcu_status", true}, {"mcu_read_memory", true}, {"mcu_read_registers", true},
        {"mcu_halt", false}, {"mcu_resume", false}, {"mcu_reset", false}, {"mcu_step", false},
        {"mcu_write_memory", false}, {"mcu_write_register", false}, {"mcu_run_to", false},
        {"gdb_session_start", false}, {"gdb_session_status", true}, {"gdb_session_stop", false}};
    // The rows have to be consecutive from run_gdb_script on, while other tools may stand before
    // or after them.
    rapidjson::SizeType first = 0;
    while (first < tools.Size() && std::string(tools[first]["name"].GetString()) != "run_gdb_script")
        ++first;
    // If run_gdb_script is not found, 'first' equals the size of the catalogue and this fails
    // before an element past the end is read.
    ASSERT_LE(first + std::size(rows), tools.Size());
    for (rapidjson::SizeType at = 0; at < std::size(rows); ++at)
    {
        const rapidjson::Value& tool = tools[first + at];
        EXPECT_STREQ(tool["name"].GetString(), rows[at].first);
        EXPECT_EQ(tool["annotations"]["readOnlyHint"].GetBool(), rows[at].second) << rows[at].first;
        // The hint has to be the sole annotation.
        EXPECT_EQ(tool["annotations"].MemberCount(), 1u);
        EXPECT_FALSE(tool.HasMember("outputSchema")) << rows[at].first;
        EXPECT_FALSE(tool["inputSchema"]["additionalProperties"].GetBool());
    }
    // Finds a tool by name wherever it stands. The return type is spelled out because a rapidjson
    // value cannot be copied, and an unknown name throws, which ends the test as failed.
    const auto tool = [&](const char* name) -> const rapidjson::Value& {
        for (const auto& each : tools.GetArray())
            if (std::string(each["name"].GetString()) == name)
                return each;
        throw std::runtime_error(name);
    };
    const std::string where = toCompactJson(tool("where")["inputSchema"]);
    // The schema is compared as text, so the order of its members is part of what is checked: the
    // start here, the end below.
    EXPECT_THAT(where, StartsWith(R"({"type":"object","properties":{"target":{"type":"string","description":"Target )"
                                  R"(configuration name from list_targets (e.g. '29H85xTU9,TU8-CPU1_JTAG', )"));
    EXPECT_THAT(where, HasSubstr(R"("timeout_ms":{"type":"integer","description":"Bound on the whole call in )"
                                 R"(milliseconds (default 60000).","default":60000}},"required":["elf"],)"
                                 R"("additionalProperties":false})"));
    // The properties are listed in the order of the schema, with the connection first, then the
    // tool's own 'elf', then the timeout.
    std::vector<std::string> names;
    for (const auto& property : tool("where")["inputSchema"]["properties"].GetObject())
        names.emplace_back(property.name.GetString());
    EXPECT_EQ(names, (std::vector<std::string>{"target", "emu_port", "session_id", "port", "core", "ap", "lau_size",
                                               "elf", "timeout_ms"}));
    EXPECT_EQ(toCompactJson(tool("backtrace")["inputSchema"]["properties"]["max_frames"]),
              R"({"type":"integer","description":"How many frames to walk at most, 1 to 64 (default 16).","default":16})");
    EXPECT_EQ(toCompactJson(tool("mcu_read_registers")["inputSchema"]["properties"]["registers"]["items"]),
              R"({"type":"string","description":""})");
    // An empty schema admits any type, because an entry may be an integer or a '0x...' string; the
    // tool checks the entries itself.
    EXPECT_EQ(toCompactJson(tool("mcu_write_memory")["inputSchema"]["properties"]["values"]["items"]), "{}");
    EXPECT_EQ(toCompactJson(tool("mcu_read_memory")["inputSchema"]["required"]), R"(["address"])");
    EXPECT_EQ(toCompactJson(tool("gdb_session_start")["inputSchema"]["required"]), R"(["target","emu_port"])");
    // The count keeps further arguments, such as the 'port' refused above, from entering the
    // schema unnoticed.
    EXPECT_EQ(tool("gdb_session_start")["inputSchema"]["properties"].MemberCount(), 5u);
    for (const char* empty : {"gdb_session_status", "gdb_session_stop"})
        EXPECT_EQ(toCompactJson(tool(empty)["inputSchema"]),
                  R"({"type":"object","properties":{},"additionalProperties":false})");
    // The readers share this closing sentence because attaching may itself halt the target,
    // depending on how the server was started.
    const std::string attach =
        "Through 'port' it attaches in that server's mode: one started without --non-intrusive halts the target.";
    for (const char* reader : {"mcu_status", "mcu_read_registers", "mcu_read_memory"})
        EXPECT_THAT(tool(reader)["description"].GetString(), ::testing::EndsWith(attach)) << reader;
    EXPECT_THAT(tool("mcu_read_memory")["description"].GetString(),
                HasSubstr("return zero-filled values. C28x: addresses are word addresses as printed in the .map "
                          "file; width is bytes per value (2 or 4); lau_size is inferred from the target. Examples: "));
    // The blank at the end belongs to the expected description.
    EXPECT_THAT(tool("mcu_run_to")["description"].GetString(), ::testing::EndsWith("on a live system. "));
}

} // namespace
} // namespace agent_gdb_tool_argument_cases
