// The GDB tool runner's sessions with the real tvx-gdb-server on the simulator ("sim", --ccs-base-path=.),
// staged as an installation; the session's script calls go to the fake tvx-gdb beside it, which records
// the port and unit size they are given.
#include "AgentGdbTestSupport.h"
#include "GdbServerStage.h"

#include "torvex/agent/gdb/GdbToolRunner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <memory>

#include <unistd.h>

namespace agent_gdb_runner_sim_cases {
namespace {

using namespace agent_gdb_test;
using agent::GdbToolRunner;
using gdb_server_program::GdbServerStage;
using Connection = GdbToolRunner::Connection;
using Outcome = GdbToolRunner::RunOutcome;
using Words = std::vector<std::string>;

const int kGenerousMs = 120000;

// tvx-gdb-server with the simulator and the test targets, and the fake client beside it.
struct SimulatorTools
{
    SimulatorTools() : stage(GdbServerStage::Parts{true, false}), fakes(stage.directory(), FakeTools::Parts{true, false})
    {
        fakes.clientBehaviour(R"({"stdout":"{\"exit_code\":0,\"result\":null}\n"})");
    }

    GdbServerStage stage;
    FakeTools fakes;
};

const SimulatorTools& simulatorTools()
{
    static const SimulatorTools tools;
    return tools;
}

class SimulatorSessions : public ::testing::Test
{
protected:
    SimulatorSessions()
        : directory("TORVEX_GDB_TOOLS_DIR", simulatorTools().stage.directory()),
          home("HOME", simulatorTools().stage.directory() + "/home")
    {
    }

    static Connection simulator(const std::string& target = "Sim29_JTAG")
    {
        Connection connection;
        connection.target = target;
        connection.emuPort = "sim";
        return connection;
    }

    static Connection named(const std::string& sessionId)
    {
        Connection connection;
        connection.sessionId = sessionId;
        return connection;
    }

    // The one server process the runner has started.
    static pid_t sessionServer()
    {
        const auto children = childrenOf(::getpid());
        return children.size() == 1 ? children[0] : -1;
    }

    ScopedVariable directory;
    ScopedVariable home;
    Outcome outcome;
    rapidjson::Document info;
};

TEST_F(SimulatorSessions, NumberedOneAtATimeAndEndedFromOutside)
{
    auto runner = std::make_unique<GdbToolRunner>();
    ASSERT_TRUE(runner->launchSession(simulator(), false, info, outcome)) << outcome.error;
    EXPECT_STREQ(info["session_id"].GetString(), "gdb-1");
    EXPECT_STREQ(info["target"].GetString(), "Sim29_JTAG");
    EXPECT_STREQ(info["emu_port"].GetString(), "sim");
    const int port = info["port"].GetInt();
    EXPECT_GT(port, 0);
    const pid_t first = sessionServer();
    ASSERT_GT(first, 0);

    // Calls against the session get its port and the unit size its server reported (one byte on Sim29).
    ASSERT_TRUE(runner->runScript(named("gdb-1"), "return", kGenerousMs, outcome)) << outcome.error;
    EXPECT_EQ(FakeTools::argv(simulatorTools().fakes.clientRuns().back()),
              (Words{"script", "--json", "--port", std::to_string(port), "--lausize", "1", "-"}));

    ASSERT_TRUE(runner->stopSession());
    EXPECT_TRUE(waitUntil([first] { return processEnded(first); }));
    EXPECT_THAT(childrenOf(::getpid()), ::testing::IsEmpty()) << "the stopped server is reaped";

    ASSERT_TRUE(runner->launchSession(simulator(), true, info, outcome)) << outcome.error;
    EXPECT_STREQ(info["session_id"].GetString(), "gdb-2");
    EXPECT_TRUE(info["non_intrusive"].GetBool());
    EXPECT_FALSE(runner->launchSession(simulator(), false, info, outcome));
    EXPECT_EQ(outcome.error, "A GDB session is already active (gdb-2); stop it with gdb_session_stop first.");

    // Killed from outside: the next call that names the session finds it ended, then no longer knows it.
    const pid_t second = sessionServer();
    ASSERT_GT(second, 0);
    ::kill(second, SIGKILL);
    bool ended = false;
    ASSERT_TRUE(waitUntil([&] {
        runner->runScript(named("gdb-2"), "return", kGenerousMs, outcome);
        ended = outcome.error.rfind("GDB session gdb-2 has ended", 0) == 0;
        return ended || !outcome.error.empty();
    })) << "the end went unnoticed";
    ASSERT_TRUE(ended) << outcome.error;
    EXPECT_EQ(outcome.error, "GDB session gdb-2 has ended: its server exited with status 9. Start a new one with "
                             "gdb_session_start.");
    EXPECT_FALSE(runner->runScript(named("gdb-2"), "return", kGenerousMs, outcome));
    EXPECT_EQ(outcome.error, "No active GDB session named 'gdb-2'. Start one with gdb_session_start, or pass "
                             "'target' and 'emu_port' for a one-shot run.");
    EXPECT_FALSE(runner->getSessionInfo(info));
    EXPECT_THAT(childrenOf(::getpid()), ::testing::IsEmpty());

    // Destroying the runner ends the session it holds.
    ASSERT_TRUE(runner->launchSession(simulator(), false, info, outcome)) << outcome.error;
    EXPECT_STREQ(info["session_id"].GetString(), "gdb-3");
    const pid_t third = sessionServer();
    ASSERT_GT(third, 0);
    runner.reset();
    EXPECT_TRUE(processEnded(third));
    EXPECT_THAT(childrenOf(::getpid()), ::testing::IsEmpty());
}

TEST_F(SimulatorSessions, AServerThatRefusesItsTargetExplainsWhy)
{
    GdbToolRunner runner;
    EXPECT_FALSE(runner.launchSession(simulator("NoSuch_JTAG"), false, info, outcome));
    EXPECT_TRUE(outcome.hasExitCode);
    EXPECT_EQ(outcome.exitCode, 2);
    EXPECT_EQ(outcome.layer, "server");
    EXPECT_EQ(outcome.exitMeaning, "usage error (bad command line, port options or unknown target)");
    EXPECT_THAT(outcome.diagnostics, ::testing::HasSubstr("Error: "));
    EXPECT_THAT(outcome.error, ::testing::StartsWith("tvx-gdb-server rejected its command line: "));
    EXPECT_THAT(outcome.error, ::testing::HasSubstr(". Check 'target' against list_targets.\nExit status 2 from "
                                                    "tvx-gdb-server: usage error"));
    EXPECT_THAT(outcome.error, ::testing::EndsWith("\"NoSuch_JTAG\" \"sim\""));
    EXPECT_EQ(runner.lastError(), outcome.error);
    EXPECT_FALSE(runner.getSessionInfo(info));
    EXPECT_THAT(childrenOf(::getpid()), ::testing::IsEmpty());
}

} // namespace
} // namespace agent_gdb_runner_sim_cases
