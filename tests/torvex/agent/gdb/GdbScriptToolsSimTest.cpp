// The script, symbol and frame tools with the real tvx-gdb and tvx-gdb-server of the tvx-gdb program tests'
// stage on the simulator: what a script emits and how a run fails, the symbols of the fixture against nm, and
// where and backtrace on a build of tvx-gdb that reads no debug information.
#include "GdbToolServer.h"

#include "image/JsonParse.h"
#include "utils/SubprocessRunner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <sstream>

namespace agent_gdb_script_tool_sim_cases
{
namespace
{

using namespace agent_gdb_test;
using ::testing::HasSubstr;
using tvx_gdb_program::stage;

// Members without braces, to be spliced into an argument object.
const std::string kSim = R"("target":"Sim29_JTAG","emu_port":"sim")";

class SimTools : public ::testing::Test
{
protected:
    SimTools() : server(stage().directory(), stage().home()) {}

    // Runs Lua on a one-shot server. A non-empty 'extra' has to begin with a comma, as in
    // ,"timeout_ms":1000, because it is put straight after the connection's members.
    ToolAnswer script(const std::string& lua, const std::string& extra = "")
    {
        // The script goes through rapidjson so that its quotes and line breaks are escaped.
        rapidjson::Document arguments(rapidjson::kObjectType);
        arguments.AddMember("script", rapidjson::Value(lua.c_str(), arguments.GetAllocator()), arguments.GetAllocator());
        std::string text = toCompactJson(arguments);
        // Dropping the closing brace reopens the object: {"script":"local x = 1"} becomes
        // {"script":"local x = 1" and then takes a comma, kSim, the extra members and a new brace.
        text.pop_back();
        return server.call("run_gdb_script", text + "," + kSim + extra + "}");
    }

    GdbToolServer server;
};

TEST_F(SimTools, WhatAScriptEmits)
{
    // The one-shot server's start-up lines come along as the run's diagnostics.
    ToolAnswer none = script("local x = 1");
    EXPECT_FALSE(none.isError) << none.text;
    EXPECT_EQ(none.text, "OK.");
    EXPECT_THAT(none.structured["diagnostics"].GetString(), HasSubstr("GDB server started."));
    // The diagnostics hold the server's own output, so they are taken out before the rest is
    // compared exactly. Without an emit the remainder has no 'result' member at all.
    none.structured.RemoveMember("diagnostics");
    EXPECT_EQ(structuredText(none), R"({"ok":true,"exit_code":0})");

    ToolAnswer object = script("gdb.emit({a = 1})");
    EXPECT_FALSE(object.isError) << object.text;
    EXPECT_EQ(object.text, R"({"a":1})");
    object.structured.RemoveMember("diagnostics");
    EXPECT_EQ(structuredText(object), R"({"ok":true,"result":{"a":1},"exit_code":0})");

    const ToolAnswer second = script("gdb.emit('first')\ngdb.emit({state = gdb.status().state})");
    EXPECT_EQ(second.text, R"({"state":"running"})") << "the second emit wins; a one-shot server never halts";
}

TEST_F(SimTools, HowAScriptRunFails)
{
    // The two sevens checked below are unrelated: one is the emitted value, the other the exit
    // code of a script error. The emit comes before the error to show that a failed run still
    // delivers its result.
    const ToolAnswer raised = script("gdb.emit(7)\nlocal function fail() error('boom') end\nfail()");
    EXPECT_TRUE(raised.isError);
    EXPECT_THAT(raised.text, ::testing::StartsWith("Script error: "));
    EXPECT_THAT(raised.text, HasSubstr("boom"));
    EXPECT_FALSE(raised.structured["ok"].GetBool());
    EXPECT_EQ(raised.structured["result"].GetInt(), 7) << "what it emitted before it failed";
    EXPECT_EQ(raised.structured["exit_code"].GetInt(), 7);
    EXPECT_STREQ(raised.structured["layer"].GetString(), "client");
    EXPECT_TRUE(raised.structured.HasMember("traceback"));
    EXPECT_TRUE(raised.structured.HasMember("command"));
    // rfind with position 0 can match at the start alone, so this checks that the text begins with
    // the error.
    EXPECT_EQ(raised.text.rfind(raised.structured["error"].GetString(), 0), 0u);

    // The loop has no end of its own, so the timeout has to stop the run. 1000 ms is the smallest
    // 'timeout_ms' the tools accept, which keeps the test short. A run that was stopped has no
    // exit code to report.
    const ToolAnswer timedOut = script("while true do end", R"(,"timeout_ms":1000)");
    EXPECT_TRUE(timedOut.isError);
    EXPECT_TRUE(timedOut.structured["timed_out"].GetBool());
    EXPECT_FALSE(timedOut.structured.HasMember("exit_code"));
    EXPECT_THAT(timedOut.text, ::testing::StartsWith("The GDB run did not finish within 1000 ms"));
    // A zombie still counts as a child, so an empty list shows that the stopped process was reaped
    // too.
    EXPECT_THAT(tvx_gdb_program::waitUntil([] { return childrenOf(::getpid()).empty(); }), true);
}

// nm's global symbols of the fixture: name → address.
std::map<std::string, unsigned long> nmGlobals(const std::string& elf)
{
    // Gives the expected values from a tool independent of tvx-gdb.
    subprocess::SubprocessRunner::Result run;
    if (!subprocess::SubprocessRunner::run("/usr/bin/nm", {"--defined-only", "-g", elf}, "", 60000, run, nullptr, "") ||
        run.exitCode != 0)
        throw std::runtime_error("nm failed: " + run.stderrText);
    std::map<std::string, unsigned long> symbols;
    std::istringstream lines(run.stdoutText);
    std::string address, type, name;
    // The three-field read relies on --defined-only: an undefined symbol has no address and would
    // shift the fields. A line "00000010 T f" gives f the address 16.
    while (lines >> address >> type >> name)
        symbols[name] = std::stoul(address, nullptr, 16);
    return symbols;
}

TEST_F(SimTools, SymbolsWithoutATargetAgreeWithNm)
{
    const std::string elf = symbolsElf();
    const auto expected = nmGlobals(elf);
    // A lower bound on the fixture, so that two empty maps cannot agree and pass.
    ASSERT_GE(expected.size(), 12u);

    const ToolAnswer listed = server.call("symbol_list", R"({"file":")" + elf + R"("})");
    ASSERT_FALSE(listed.isError) << listed.text;
    EXPECT_EQ(listed.text, toCompactJson(listed.structured["result"]));
    const rapidjson::Value& result = listed.structured["result"];
    std::map<std::string, unsigned long> seen;
    // The map folds equal names into one, so a repeated symbol would go unnoticed here; the check
    // of 'total' against the map's size covers that case.
    for (const auto& symbol : result["symbols"].GetArray())
        seen[symbol["name"].GetString()] = symbol["address"].GetUint64();
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(result["total"].GetUint64(), expected.size());
    EXPECT_FALSE(result["truncated"].GetBool());

    // Counted by array size and not through a map, since the two twin_local entries share one name
    // and have to appear separately.
    const ToolAnswer locals = server.call("symbol_list", R"({"file":")" + elf + R"(","include_local":true,"filter":"local"})");
    ASSERT_FALSE(locals.isError) << locals.text;
    EXPECT_EQ(locals.structured["result"]["symbols"].Size(), 3u) << "lonely_local and the two twin_local";

    const ToolAnswer one = server.call("symbol_address", R"({"file":")" + elf + R"(","name":"gamma_run"})");
    ASSERT_FALSE(one.isError) << one.text;
    const rapidjson::Value& symbol = one.structured["result"];
    EXPECT_STREQ(symbol["name"].GetString(), "gamma_run");
    // The address is compared with nm's, so it follows the linked file, while the size is fixed by
    // the fixture.
    EXPECT_EQ(symbol["address"].GetUint64(), expected.at("gamma_run"));
    EXPECT_EQ(symbol["size"].GetUint64(), 12u);
    EXPECT_TRUE(symbol["is_function"].GetBool());
    EXPECT_TRUE(symbol["is_global"].GetBool());
    EXPECT_FALSE(symbol.HasMember("file")) << "only the symbol, not the listing's file";

    const ToolAnswer missing = server.call("symbol_address", R"({"file":")" + elf + R"(","name":"no_such_symbol"})");
    EXPECT_TRUE(missing.isError);
    EXPECT_FALSE(missing.structured["ok"].GetBool());
    // A failed lookup exits with 1, unlike the 7 of a script error.
    EXPECT_EQ(missing.structured["exit_code"].GetInt(), 1);
    EXPECT_THAT(missing.text, ::testing::EndsWith("Use symbol_list with a 'filter' to find the name, and check that "
                                                  "the file is the image on the target."));
}

TEST_F(SimTools, WhereAndBacktraceOnABuildWithoutDebugInformation)
{
    // The connection names a C29 target, so the copy patched to that machine is used and not the
    // i386 file as linked.
    const std::string elf = c29SymbolsElf();
    const ToolAnswer where = server.call("where", R"({"elf":")" + elf + R"(",)" + kSim + "}");
    ASSERT_FALSE(where.isError) << where.text;
    const rapidjson::Value& position = where.structured["result"];
    EXPECT_STREQ(position["state"].GetString(), "running");
    // A running target may or may not give its program counter, so either outcome passes, but one
    // of the two has to be reported.
    EXPECT_TRUE(position.HasMember("pc") || position.HasMember("position_error")) << where.text;
    if (position.HasMember("position_error"))
    {
        EXPECT_THAT(position["position_error"].GetString(), ::testing::Not(::testing::StartsWith("script:")));
    }

    const ToolAnswer frames = server.call("backtrace", R"({"elf":")" + elf + R"(","max_frames":64,)" + kSim + "}");
    ASSERT_FALSE(frames.isError) << frames.text;
    const rapidjson::Value& walk = frames.structured["result"];
    // Exactly the state and the error: no empty or partial frame list may come along.
    EXPECT_EQ(walk.MemberCount(), 2u) << frames.text;
    EXPECT_STREQ(walk["state"].GetString(), "running");
    EXPECT_STREQ(walk["backtrace_error"].GetString(), "This build of tvx-gdb reads no debug information.");
}

} // namespace
} // namespace agent_gdb_script_tool_sim_cases
