// The MCU tools with the real tvx-gdb and tvx-gdb-server of the tvx-gdb program tests' stage on the
// simulator, one-shot: every recipe the tools write runs there, memory written reads back, a running target
// refuses a step, the device keys of mcu_status come only from a target that answers them, and the line form
// of mcu_run_to meets a tvx-gdb that reads no debug information.
#include "GdbToolServer.h"

#include "image/JsonParse.h"
#include "torvex/agent/gdb/GdbToolRunner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <lua.hpp>

#include <memory>

namespace agent_gdb_mcu_tool_sim_cases
{
namespace
{

using namespace agent_gdb_test;
using ::testing::HasSubstr;
using tvx_gdb_program::stage;

const std::string kSim = R"("target":"Sim29_JTAG","emu_port":"sim")";

// Equal as JSON, members in any order (a Lua table has none).
bool sameJson(const rapidjson::Value& value, const std::string& expected)
{
    // Expected text that does not parse counts as unequal, so a typing slip in a test fails it.
    rapidjson::Document parsed;
    return parseJson(parsed, expected) && value == parsed;
}

// Whether the Lua 5.4 compiler takes the text; its message when not.
std::string compileError(const std::string& recipe)
{
    // Loading compiles the text without running it. The message belongs to the Lua state, so it is
    // copied into the returned string before the state is closed.
    std::unique_ptr<lua_State, decltype(&lua_close)> state(luaL_newstate(), &lua_close);
    if (luaL_loadbuffer(state.get(), recipe.data(), recipe.size(), "recipe") == LUA_OK)
        return "";
    return lua_tostring(state.get(), -1);
}

// Works in two passes. First the tools run against fake programs that record the recipe each call
// sends on stdin, then the same recipes are compiled and run by the real tvx-gdb against one
// simulator server.
TEST(McuRecipes, EveryRecipeCompilesAndRunsUnderTheRealTvxGdb)
{
    // Begins with a comma and ends with the closing brace, so the rows that use it leave their
    // JSON object open.
    const std::string sim = "," + kSim + "}";
    const std::pair<const char*, std::string> calls[] = {
        {"run_gdb_script", R"x({"script":"gdb.emit(1)")x" + sim},
        {"where", R"({"elf":"a.out")" + sim},
        {"backtrace", R"({"elf":"a.out","max_frames":3)" + sim},
        {"mcu_status", "{" + kSim + "}"},
        {"mcu_read_memory", R"({"address":"0x2000","count":2,"width":2)" + sim},
        {"mcu_read_registers", "{" + kSim + "}"},
        {"mcu_read_registers", R"({"registers":["PC","N\"o\\pe\n\t"])" + sim},
        {"mcu_halt", "{" + kSim + "}"},
        {"mcu_resume", "{" + kSim + "}"},
        {"mcu_reset", "{" + kSim + "}"},
        {"mcu_step", "{" + kSim + "}"},
        {"mcu_write_memory", R"({"address":8192,"width":1,"values":[1,"0x2",255])" + sim},
        {"mcu_write_register", R"({"register":"XA0","value":"0xFFFFFFFFFFFFFFFF")" + sim},
        {"mcu_write_register", R"({"register":"Q\"\\'","value":1)" + sim},
        {"mcu_run_to", R"({"address":"0x8010","run_timeout_ms":200)" + sim},
        {"mcu_run_to", R"({"file":"C:\\a b\\it's \"x\".c","line":7,"elf":"a.out","run_timeout_ms":200)" + sim},
    };
    std::vector<std::string> recipes;
    {
        // The block ends the fakes and the capturing server, and with them their environment
        // variables, before the real tools directory is set below.
        const FakeTools fakes;
        GdbToolServer capturing(fakes.path(), stage().home());
        for (const auto& [tool, arguments] : calls)
            capturing.call(tool, arguments);
        for (const auto& run : fakes.clientRuns())
            recipes.emplace_back(run["stdin"].GetString());
    }
    // Recipes and calls are matched by index from here on, so a call that ran no client, or ran it
    // twice, must stop the test.
    ASSERT_EQ(recipes.size(), std::size(calls));

    const ScopedVariable directory("TORVEX_GDB_TOOLS_DIR", stage().directory());
    const ScopedVariable home("HOME", stage().home());
    const tvx_gdb_program::SimulatorServer served;
    ASSERT_TRUE(served.ready()) << served.errorText();
    agent::GdbToolRunner runner;
    agent::GdbToolRunner::Connection connection;
    // Only the port is set: the runner joins the server already listening there, and all recipes
    // share its target.
    connection.port = served.port();
    for (std::size_t at = 0; at < recipes.size(); ++at)
    {
        EXPECT_EQ(compileError(recipes[at]), "") << calls[at].first << ":\n" << recipes[at];
        agent::GdbToolRunner::RunOutcome outcome;
        const bool succeeded = runner.runScript(connection, recipes[at], 120000, outcome);
        // Some recipes fail by design here (a symbol file that does not exist, no debug information), but
        // never at Lua's parser.
        EXPECT_THAT(outcome.error, ::testing::Not(HasSubstr("near '"))) << calls[at].first;
        EXPECT_THAT(outcome.error, ::testing::Not(HasSubstr("syntax error"))) << calls[at].first;
        // A failed run must carry a nonzero status; false together with status 0 would mean that
        // the client's answer could not be read.
        EXPECT_TRUE(succeeded || outcome.exitCode != 0) << calls[at].first;
    }
}

class OneShot : public ::testing::Test
{
protected:
    OneShot() : server(stage().directory(), stage().home()) {}

    GdbToolServer server;
};

TEST_F(OneShot, WrittenMemoryReadsBack)
{
    // Values may be numbers or hexadecimal text, and so may the address: "0x2000" is reported as
    // 8192. The readback gives plain numbers, 0x7f as 127.
    const ToolAnswer bytes =
        server.call("mcu_write_memory", R"({"address":"0x2000","width":1,"values":[1,"0x7f",255],)" + kSim + "}");
    ASSERT_FALSE(bytes.isError) << bytes.text;
    EXPECT_TRUE(sameJson(bytes.structured["result"], R"({"address":8192,"width":1,"written":3,"readback":[1,127,255]})"))
        << bytes.text;
    // No width is given, and both values need 32 bits. They must come back whole and unsigned:
    // 0xDEADBEEF is 3735928559, where a signed reading would be negative.
    const ToolAnswer words =
        server.call("mcu_write_memory", R"({"address":8192,"values":[4294967295,"0xDEADBEEF"],)" + kSim + "}");
    ASSERT_FALSE(words.isError) << words.text;
    EXPECT_EQ(toCompactJson(words.structured["result"]["readback"]), "[4294967295,3735928559]");
}

TEST_F(OneShot, ARunningTargetRefusesAStep)
{
    // Nothing halts the target first, and it is running when the one-shot session attaches. The
    // recipe itself raises the refusal, hence status 7 for a script error and not 6 for a target
    // error.
    const ToolAnswer step = server.call("mcu_step", "{" + kSim + "}");
    ASSERT_TRUE(step.isError);
    EXPECT_THAT(step.text, ::testing::StartsWith(
                               "Script error: The step was refused: the target is running. Halt it first (mcu_halt)."));
    EXPECT_EQ(step.structured["exit_code"].GetInt(), 7);
    EXPECT_STREQ(step.structured["exit_meaning"].GetString(), "script error (the Lua script raised an error)");
}

TEST_F(OneShot, TheLineFormOfRunToMeetsNoDebugInformation)
{
    // The address form needs no symbols, but a file and line must be resolved through debug
    // information, so the recipe fails when it runs and ends with status 7 as well.
    const ToolAnswer line = server.call(
        "mcu_run_to", R"({"file":"main.c","line":3,"run_timeout_ms":100,"elf":")" + c29SymbolsElf() + R"(",)" + kSim + "}");
    ASSERT_TRUE(line.isError);
    // Only the start of the text and the sentence that matters are checked, so what stands between
    // them may change.
    EXPECT_THAT(line.text, ::testing::StartsWith("Script error: "));
    EXPECT_THAT(line.text, HasSubstr("This build of tvx-gdb reads no debug information."));
    EXPECT_EQ(line.structured["exit_code"].GetInt(), 7);
}

TEST(McuStatus, TheDeviceKeysOnlyWhereTheTargetAnswersThem)
{
    TempDirectory home;
    // The scripted target has to be in the home directory before the server is built with that
    // directory as HOME.
    writeScriptedTarget(home.path());
    GdbToolServer server(stage().directory(), home.path());

    // The plain simulator target does not answer the device queries, and the call still succeeds:
    // the keys are left out, not reported as null or as an error.
    const ToolAnswer plain = server.call("mcu_status", "{" + kSim + "}");
    ASSERT_FALSE(plain.isError) << plain.text;
    const rapidjson::Value& bare = plain.structured["result"];
    EXPECT_STREQ(bare["status"]["state"].GetString(), "running");
    EXPECT_FALSE(bare.HasMember("bootmode"));
    EXPECT_FALSE(bare.HasMember("ramopen"));

    // This target answers the boot mode but not the other query, which shows that each key is
    // decided by itself.
    const ToolAnswer booting = server.call("mcu_status", R"({"target":"Script29_JTAG","emu_port":"sim"})");
    ASSERT_FALSE(booting.isError) << booting.text;
    const rapidjson::Value& answered = booting.structured["result"];
    EXPECT_TRUE(answered["status"].IsObject());
    // Stops the test if the key is missing, since rapidjson may not be asked for a member that is
    // not there.
    ASSERT_TRUE(answered.HasMember("bootmode")) << booting.text;
    EXPECT_STREQ(answered["bootmode"].GetString(), "wait");
    EXPECT_FALSE(answered.HasMember("ramopen"));
}

} // namespace
} // namespace agent_gdb_mcu_tool_sim_cases
