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

class FakeClient : public ::testing::Test
{
protected:
    FakeClient() : server(tools.path(), home.path()) {}

    // The refused-arguments answer, and that no tvx-gdb ran for it.
    void expectRefused(const std::string& tool, const std::string& arguments, const std::string& message)
    {
        const std::size_t runsBefore = tools.clientRuns().size();
        const ToolAnswer answer = server.call(tool, arguments);
        ASSERT_TRUE(answer.wellFormed) << arguments;
        EXPECT_TRUE(answer.isError) << arguments;
        EXPECT_EQ(answer.text, message) << arguments;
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
        const std::size_t runsBefore = tools.clientRuns().size();
        const ToolAnswer answer = server.call(tool, arguments);
        EXPECT_TRUE(answer.wellFormed) << arguments;
        EXPECT_FALSE(answer.structured.IsObject() && answer.structured.HasMember("refused"))
            << arguments << ": " << answer.text;
        auto runs = tools.clientRuns();
        EXPECT_EQ(runs.size(), runsBefore + 1) << arguments;
        if (runs.size() != runsBefore + 1)
            return rapidjson::Document();
        return std::move(runs.back());
    }

    std::string recipe(const std::string& tool, const std::string& arguments)
    {
        const rapidjson::Document run = recorded(tool, arguments);
        return run.IsObject() ? run["stdin"].GetString() : "";
    }

    static bool holds(const std::vector<std::string>& words, const std::vector<std::string>& sequence)
    {
        return std::search(words.begin(), words.end(), sequence.begin(), sequence.end()) != words.end();
    }

    FakeTools tools;
    TempDirectory home;
    GdbToolServer server;
};

const char* const kSim = R"("target":"Sim29_JTAG","emu_port":"sim")";

TEST_F(FakeClient, ConnectionRefusalsStartNoChild)
{
    const std::string kPassOne = "Pass one of 'session_id', 'port', or 'target' with 'emu_port': each names the "
                                 "server the call runs against.";
    const std::string kCoreAndAp =
        "'core' and 'ap' both select what the server attaches to; pass one of them. 'core' names a CPU and lets the "
        "target script choose its access port, 'ap' names the port directly (the security access ports have no "
        "core number).";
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
    for (const auto& [connection, message] : cases)
    {
        expectRefused("run_gdb_script", R"x({"script":"gdb.emit(1)",)x" + connection + "}", message);
        expectRefused("where", R"({"elf":"a.out",)" + connection + "}", message);
    }
}

TEST_F(FakeClient, TheLimitsOfTheConnectionPass)
{
    for (const char* port : {"1", "65535"})
    {
        const rapidjson::Document run = recorded("run_gdb_script", std::string(R"({"script":"x","port":)") + port + "}");
        ASSERT_TRUE(run.IsObject());
        EXPECT_TRUE(holds(FakeTools::argv(run), {"--port", port}));
    }
    for (const char* extra : {R"("timeout_ms":1000)", R"("timeout_ms":600000)", R"("core":2)", R"("ap":0)",
                              R"("lau_size":2)", R"("elf":"/tmp/app.out")"})
    {
        const rapidjson::Document run =
            recorded("run_gdb_script", std::string(R"({"script":"x",)") + kSim + "," + extra + "}");
        ASSERT_TRUE(run.IsObject()) << extra;
    }
    const rapidjson::Document withElf =
        recorded("run_gdb_script", std::string(R"({"script":"x","lau_size":2,"elf":"/tmp/a b.out",)") + kSim + "}");
    EXPECT_TRUE(holds(FakeTools::argv(withElf), {"--lausize", "2", "--elf", "/tmp/a b.out", "-"}));
}

TEST_F(FakeClient, RefusalsOfTheScriptSymbolAndFrameTools)
{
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
    expectRefused("backtrace", std::string(R"({"elf":"a.out","max_frames":65,)") + kSim + "}",
                  "'max_frames' must be between 1 and 64.");
    expectRefused("backtrace", std::string(R"({"elf":"a.out","max_frames":0,)") + kSim + "}",
                  "'max_frames' must be between 1 and 64.");
    const std::string kFile =
        "Provide 'file': the path of the ELF file (the compiler's .out) whose symbol table is to be read.";
    expectRefused("symbol_list", "{}", kFile);
    expectRefused("symbol_address", R"({"name":"main"})", kFile);
    expectRefused("symbol_address", R"({"file":"a.out"})",
                  "symbol_address requires 'name': the symbol to look up, as the .map file spells it.");
    expectRefused("symbol_list", R"({"file":"a.out","limit":0})", "'limit' must be between 1 and 500.");
    expectRefused("symbol_list", R"({"file":"a.out","limit":501})", "'limit' must be between 1 and 500.");
    expectRefused("symbol_list", R"({"file":"a.out","timeout_ms":999})",
                  "'timeout_ms' must be between 1000 and 600000.");
}

TEST_F(FakeClient, TheWordsOfTheSymbolRuns)
{
    const auto words = [this](const std::string& arguments) { return FakeTools::argv(recorded("symbol_list", arguments)); };
    const auto byDefault = words(R"({"file":"a.out"})");
    EXPECT_TRUE(holds(byDefault, {"--limit", "100"}));
    EXPECT_THAT(byDefault, ::testing::Not(::testing::Contains("--all")));
    EXPECT_THAT(byDefault, ::testing::Not(::testing::Contains("--filter")));
    EXPECT_TRUE(holds(words(R"({"file":"a.out","limit":500})"), {"--limit", "500"}));
    EXPECT_THAT(words(R"({"file":"a.out","include_local":true})"), ::testing::Contains("--all"));
    EXPECT_THAT(words(R"({"file":"a.out","filter":""})"), ::testing::Not(::testing::Contains("--filter")));
    EXPECT_TRUE(holds(words(R"({"file":"a.out","filter":"delta"})"), {"--filter", "delta"}));
}

TEST_F(FakeClient, TheFrameRecipesWriteTheLimitAsGiven)
{
    const std::string where = recipe("where", std::string(R"({"elf":"a.out",)") + kSim + "}");
    EXPECT_THAT(where, HasSubstr("pcall(gdb.where)"));
    EXPECT_THAT(recipe("backtrace", std::string(R"({"elf":"a.out",)") + kSim + "}"),
                HasSubstr("pcall(gdb.backtrace, 16)"));
    EXPECT_THAT(recipe("backtrace", std::string(R"({"elf":"a.out","max_frames":64,)") + kSim + "}"),
                HasSubstr("pcall(gdb.backtrace, 64)"));
    EXPECT_EQ(recipe("run_gdb_script", std::string(R"x({"script":"gdb.emit(1)\n-- as given",)x") + kSim + "}"),
              "gdb.emit(1)\n-- as given");
}

TEST_F(FakeClient, ASuccessfulRunKeepsItsDiagnostics)
{
    tools.clientBehaviour(R"({"stdout":"{\"report\":\"tvx-gdb-result\",\"exit_code\":0,\"result\":[1,2]}",)"
                          R"("stderr":"note: slow probe\n"})");
    const ToolAnswer answer = server.call("run_gdb_script", std::string(R"({"script":"x",)") + kSim + "}");
    EXPECT_FALSE(answer.isError);
    EXPECT_EQ(answer.text, "[1,2]");
    EXPECT_EQ(structuredText(answer), R"({"ok":true,"result":[1,2],"exit_code":0,"diagnostics":"note: slow probe"})");
}

TEST_F(FakeClient, AFailedSymbolRunAndItsHint)
{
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
    const ToolAnswer listed = server.call("symbol_list", R"({"file":"a.out"})");
    EXPECT_TRUE(listed.isError);
    EXPECT_EQ(listed.text, listed.structured["error"].GetString()) << "no hint";
}

} // namespace
} // namespace agent_gdb_tool_argument_cases
