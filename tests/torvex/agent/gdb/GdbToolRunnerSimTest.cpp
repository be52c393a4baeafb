// The GDB tool runner with the real tvx-gdb and tvx-gdb-server of the tvx-gdb program tests' stage, on the
// simulator ("sim", --ccs-base-path=.): sessions numbered gdb-1, gdb-2, … through many calls and ended from
// outside, one-shot runs and the layer of their failures, symbol runs, a cancel that takes tvx-gdb and its
// server, and values that reach a server through tvx-gdb's --server-cmd as one argument each.
#include "AgentGdbTestSupport.h"

#include "image/JsonParse.h"
#include "torvex/agent/gdb/GdbToolRunner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <csignal>
#include <memory>
#include <stdexcept>
#include <thread>

#include <unistd.h>

namespace agent_gdb_runner_sim_cases
{
namespace
{

using namespace agent_gdb_test;
using agent::GdbToolRunner;
using tvx_gdb_program::stage;
using Connection = GdbToolRunner::Connection;
using Outcome = GdbToolRunner::RunOutcome;

// Two minutes, in milliseconds. The cancel test checks that its run ends in under 100 seconds, so
// this must stay above that, or a run stopped by the time limit could pass for a cancelled one.
const int kGenerousMs = 120000;

// The environment variables are members, so they outlast the runners that the test bodies declare.
// The outcome and info members are shared by the calls of a test, so an expectation has to come
// before the next call that fills them.
class RealTools : public ::testing::Test
{
protected:
    // The programs read target definitions from HOME as well: none there.
    RealTools() : directory("TORVEX_GDB_TOOLS_DIR", stage().directory()), home("HOME", stage().home()) {}

    // With a target and a port but no session id, the same connection serves launchSession and,
    // given to runScript, makes a one-shot run.
    static Connection simulator(const std::string& target = "Sim29_JTAG")
    {
        Connection connection;
        connection.target = target;
        connection.emuPort = "sim";
        return connection;
    }

    // Only the session id is set, so a run with this connection depends on a session launched
    // before it.
    static Connection named(const std::string& sessionId)
    {
        Connection connection;
        connection.sessionId = sessionId;
        return connection;
    }

    // The one child the runner has running.
    static pid_t onlyChild()
    {
        // The runner lives in the test process, so the programs it starts directly are children of
        // this pid. Zero children and several children both give -1, so callers check for a value
        // above 0 before they use it as a pid.
        const auto children = childrenOf(::getpid());
        return children.size() == 1 ? children[0] : -1;
    }

    ScopedVariable directory;
    ScopedVariable home;
    Outcome outcome;
    rapidjson::Document info;
};

// Strings keep their JSON quotes, so an emitted halted reads "\"halted\"" and can't be confused
// with the bare null that stands for no result.
std::string resultText(const Outcome& outcome)
{
    return outcome.result.IsNull() ? "null" : toCompactJson(outcome.result);
}

TEST_F(RealTools, SessionsNumberedOneAtATimeThroughManyCallsAndEndedFromOutside)
{
    // Held by pointer so that the test can destroy the runner partway through and still look at
    // the processes afterwards.
    auto runner = std::make_unique<GdbToolRunner>();
    ASSERT_TRUE(runner->launchSession(simulator(), false, info, outcome)) << outcome.error;
    EXPECT_STREQ(info["session_id"].GetString(), "gdb-1");
    EXPECT_STREQ(info["target"].GetString(), "Sim29_JTAG");
    EXPECT_STREQ(info["emu_port"].GetString(), "sim");
    EXPECT_FALSE(info["non_intrusive"].GetBool());
    const pid_t first = onlyChild();
    ASSERT_GT(first, 0);

    // What one call leaves on the halted target, the next one finds.
    ASSERT_TRUE(runner->runScript(named("gdb-1"),
                                  "gdb.write_memory(0x2000, {0x5a, 0xa5}, 1)\n"
                                  "gdb.emit(gdb.status().state)\n",
                                  kGenerousMs, outcome))
        << outcome.error;
    // The state is halted because this is a session; the one-shot test below sees running on the
    // same simulator target.
    EXPECT_EQ(resultText(outcome), "\"halted\"");
    ASSERT_TRUE(runner->runScript(named("gdb-1"), "gdb.emit(gdb.read_memory(0x2000, 2, 1))", kGenerousMs, outcome))
        << outcome.error;
    // The bytes written by the previous call, in decimal: 0x5a is 90 and 0xa5 is 165.
    EXPECT_EQ(resultText(outcome), "[90,165]");
    ASSERT_TRUE(runner->runScript(named("gdb-1"), "", kGenerousMs, outcome)) << outcome.error;
    EXPECT_EQ(resultText(outcome), "null") << "a script that emits nothing";
    EXPECT_EQ(onlyChild(), first) << "one server for all the calls";

    ASSERT_TRUE(runner->stopSession());
    // Checked without waiting, so stopSession must not return before its server is gone.
    EXPECT_TRUE(processEnded(first));
    EXPECT_THAT(childrenOf(::getpid()), ::testing::IsEmpty()) << "the stopped server is reaped";

    ASSERT_TRUE(runner->launchSession(simulator(), true, info, outcome)) << outcome.error;
    // The number goes on from the stopped session instead of starting again at 1, so an old id
    // can't reach a newer session.
    EXPECT_STREQ(info["session_id"].GetString(), "gdb-2");
    EXPECT_TRUE(info["non_intrusive"].GetBool());
    // The refused launch must leave gdb-2 running and use up no number: the next session that
    // starts is gdb-3.
    EXPECT_FALSE(runner->launchSession(simulator(), false, info, outcome));
    EXPECT_EQ(outcome.error, "A GDB session is already active (gdb-2); stop it with gdb_session_stop first.");

    // Killed from outside: a call that names the session finds it ended once the runner has seen the exit
    // (until then tvx-gdb finds no server on its port), and after that no longer knows it.
    const pid_t second = onlyChild();
    // This has to stop the test on -1, because kill with pid -1 signals every process the user may
    // signal.
    ASSERT_GT(second, 0);
    ::kill(second, SIGKILL);
    EXPECT_TRUE(waitUntil([second] { return processEnded(second); }));
    EXPECT_TRUE(waitUntil(
        [&]
        {
            // Each turn overwrites outcome, and rfind with position 0 is a prefix test. The loop
            // has to stop at the first error that is not a connection error, because the message
            // about the ended session is given only once; one more call would replace it with the
            // "No active" error.
            runner->runScript(named("gdb-2"), "", kGenerousMs, outcome);
            return outcome.error.rfind("Connection error: ", 0) != 0;
        }));
    // Status 9 is the number of SIGKILL, the signal sent above.
    EXPECT_EQ(outcome.error, "GDB session gdb-2 has ended: its server exited with status 9. Start a new one with "
                             "gdb_session_start.");
    EXPECT_FALSE(runner->runScript(named("gdb-2"), "", kGenerousMs, outcome));
    EXPECT_EQ(outcome.error, "No active GDB session named 'gdb-2'. Start one with gdb_session_start, or pass "
                             "'target' and 'emu_port' for a one-shot run.");
    EXPECT_FALSE(runner->getSessionInfo(info));
    EXPECT_THAT(childrenOf(::getpid()), ::testing::IsEmpty());

    // Destroying the runner ends the session it holds.
    ASSERT_TRUE(runner->launchSession(simulator(), false, info, outcome)) << outcome.error;
    EXPECT_STREQ(info["session_id"].GetString(), "gdb-3");
    const pid_t third = onlyChild();
    ASSERT_GT(third, 0);
    runner.reset();
    EXPECT_TRUE(processEnded(third));
    EXPECT_THAT(childrenOf(::getpid()), ::testing::IsEmpty());
}

TEST_F(RealTools, ASessionServerThatRefusesItsTarget)
{
    GdbToolRunner runner;
    // The server starts but exits over the unknown target, so the launch itself reports the
    // failure and no session is left behind.
    EXPECT_FALSE(runner.launchSession(simulator("NoSuch_JTAG"), false, info, outcome));
    EXPECT_TRUE(outcome.hasExitCode);
    EXPECT_EQ(outcome.exitCode, 2);
    EXPECT_EQ(outcome.layer, "server");
    EXPECT_THAT(outcome.diagnostics, ::testing::HasSubstr("Error: "));
    EXPECT_THAT(outcome.error, ::testing::StartsWith("tvx-gdb-server rejected its command line: "));
    // The expected text runs from the advice through the exit status to the start of the command
    // line. The program's path and the options before the target are left unpinned.
    EXPECT_THAT(outcome.error, ::testing::HasSubstr(". Check 'target' against list_targets.\nExit status 2 from "
                                                    "tvx-gdb-server: usage error (bad command line, port options or "
                                                    "unknown target).\nCommand: "));
    EXPECT_THAT(outcome.error, ::testing::EndsWith("\"NoSuch_JTAG\" \"sim\""));
    EXPECT_EQ(runner.lastError(), outcome.error);
    EXPECT_FALSE(runner.getSessionInfo(info));
    EXPECT_THAT(childrenOf(::getpid()), ::testing::IsEmpty());
}

TEST_F(RealTools, OneShotRunsAndTheLayerOfTheirFailures)
{
    GdbToolRunner runner;
    // A one-shot server never halts the target it attaches to.
    ASSERT_TRUE(
        runner.runScript(simulator(), "gdb.emit({state = gdb.status().state, sum = 40 + 2})", kGenerousMs, outcome))
        << outcome.error << "\n"
        << outcome.diagnostics;
    ASSERT_TRUE(outcome.result.IsObject()) << resultText(outcome);
    EXPECT_EQ(outcome.result.MemberCount(), 2u);
    // A session's server reports halted here, so this value shows that the run got a one-shot
    // server.
    EXPECT_STREQ(outcome.result["state"].GetString(), "running");
    EXPECT_EQ(outcome.result["sum"].GetInt(), 42);
    EXPECT_THAT(childrenOf(::getpid()), ::testing::IsEmpty()) << "the one-shot server ended with its run";

    // The emit comes before the error on purpose: a failed run still has to hand over what was
    // emitted up to then.
    EXPECT_FALSE(runner.runScript(simulator(), "gdb.emit(1)\nlocal function fail() error('boom') end\nfail()",
                                  kGenerousMs, outcome));
    EXPECT_EQ(outcome.exitCode, 7);
    EXPECT_EQ(outcome.layer, "client");
    EXPECT_EQ(resultText(outcome), "1") << "what the script emitted before it failed";
    EXPECT_THAT(outcome.error, ::testing::StartsWith("Script error: "));
    EXPECT_THAT(outcome.error, ::testing::HasSubstr("boom"));
    EXPECT_THAT(outcome.error, ::testing::HasSubstr(" Lua traceback: "));
    EXPECT_FALSE(outcome.traceback.empty());

    // The server's usage error, passed through by tvx-gdb with its layer.
    EXPECT_FALSE(runner.runScript(simulator("NoSuch_JTAG"), "", kGenerousMs, outcome));
    EXPECT_EQ(outcome.exitCode, 2);
    // Status 2 came by way of tvx-gdb, yet the layer must name the server, as it does when a
    // session's server refuses its target.
    EXPECT_EQ(outcome.layer, "server");
    EXPECT_THAT(outcome.error, ::testing::StartsWith("tvx-gdb-server rejected its command line: "));
    EXPECT_THAT(outcome.error, ::testing::HasSubstr(" Check 'target' against list_targets.\nExit status 2 from "
                                                    "tvx-gdb-server: "));

    // Nothing listens on a reserved port.
    const PortReservation nobody;
    // Only the port is set, so tvx-gdb has to connect to an existing server. The reservation stays
    // in scope through the run, which keeps the port from being taken by another program.
    Connection port;
    port.port = nobody.port();
    EXPECT_FALSE(runner.runScript(port, "", kGenerousMs, outcome));
    EXPECT_EQ(outcome.exitCode, 5);
    EXPECT_EQ(outcome.error,
              "Connection error: Unable to reach the GDB server at 127.0.0.1:" + std::to_string(nobody.port()) +
                  ". tvx-gdb could not reach the GDB server. Check that any 'port' or 'session_id' "
                  "names a server that is still running; for a one-shot call the diagnostics show why "
                  "the server did not come up.\nExit status 5 from tvx-gdb: connection error (the GDB "
                  "server could not be reached).\nCommand: " +
                  outcome.command);
}

TEST_F(RealTools, SymbolRuns)
{
    GdbToolRunner runner;
    const std::string elf = symbolsElf();
    ASSERT_TRUE(runner.listSymbols(elf, "delta", false, 0, kGenerousMs, outcome)) << outcome.error;
    ASSERT_TRUE(outcome.result.IsObject());
    // The size is asserted before the elements are indexed, since RapidJSON doesn't allow an index
    // past the end. The 0 in the call doesn't shorten the list: both delta symbols come back.
    ASSERT_EQ(outcome.result["symbols"].Size(), 2u);
    EXPECT_STREQ(outcome.result["symbols"][0]["name"].GetString(), "delta_init");
    EXPECT_STREQ(outcome.result["symbols"][1]["name"].GetString(), "delta_reset");
    ASSERT_TRUE(runner.listSymbols(elf, "", true, 1, kGenerousMs, outcome)) << outcome.error;
    // The same argument at 1 cuts the list to one symbol, and truncated tells the caller that
    // there were more.
    EXPECT_EQ(outcome.result["symbols"].Size(), 1u);
    EXPECT_TRUE(outcome.result["truncated"].GetBool());
    ASSERT_TRUE(runner.lookupSymbol(elf, "gamma_run", kGenerousMs, outcome)) << outcome.error;
    EXPECT_STREQ(outcome.result["symbol"]["name"].GetString(), "gamma_run");
    EXPECT_FALSE(runner.lookupSymbol(elf, "no_such_symbol", kGenerousMs, outcome));
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_THAT(outcome.error, ::testing::StartsWith("The GDB run failed: "));
}

TEST_F(RealTools, ACancelTakesTvxGdbAndItsOneShotServer)
{
    GdbToolRunner runner;
    // Both pids are written by the cancelling thread and read here only after its join.
    pid_t client = -1;
    pid_t server = -1;
    std::thread cancelling(
        [&]
        {
            // Once tvx-gdb's server is up, during the script's endless loop.
            waitUntil(
                [&]
                {
                    // The chain is this process, then tvx-gdb, then its server. A freshly forked
                    // child shows its parent's command line until it execs, so the pid counts only
                    // once --single appears there.
                    client = onlyChild();
                    const auto servers = client > 0 ? childrenOf(client) : std::vector<pid_t>();
                    server = servers.size() == 1 ? servers[0] : -1;
                    return server > 0 &&
                           readWholeFile("/proc/" + std::to_string(server) + "/cmdline").find("--single") !=
                               std::string::npos;
                });
            // Leaves time for the script to reach its loop. The cancel follows even if the wait
            // above gave up; otherwise runScript would block until its time limit.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            runner.canceller().cancel();
        });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(runner.runScript(simulator(), "while true do end", kGenerousMs, outcome));
    cancelling.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(100)) << "well before the time limit";
    EXPECT_FALSE(outcome.timedOut);
    ASSERT_GT(server, 0);
    // tvx-gdb is the runner's own child and must be gone when runScript returns. The server is a
    // grandchild that ends on its own signal, so that check waits.
    EXPECT_TRUE(processEnded(client));
    // The parent-death signal of the server that tvx-gdb started.
    EXPECT_TRUE(waitUntil([server] { return processEnded(server); }));
    runner.canceller().reset();
}

// The real tvx-gdb copied beside the fake server, which records the words it is started with.
struct RecordingServerTools
{
    // The fake tvx-gdb is left out, because copy_file fails when its destination already exists.
    RecordingServerTools() : fakes(directory.path(), FakeTools::Parts{false, true})
    {
        namespace fs = boost::filesystem;
        const fs::path real = stage().directory();
        fs::copy_file(real / "tvx-gdb", fs::path(directory.path()) / "tvx-gdb");
        fs::permissions(fs::path(directory.path()) / "tvx-gdb", fs::owner_all);
        for (const char* entry : {"plugins", "targets", "libKxcjson.so"})
            fs::create_symlink(real / entry, fs::path(directory.path()) / entry);
    }

    // Must stay declared before fakes, whose initialiser uses its path; members are built in
    // declaration order and destroyed in reverse.
    TempDirectory directory;
    FakeTools fakes;
};

TEST_F(RealTools, ValuesReachTheServerThroughTvxGdbAsOneArgumentEach)
{
    const RecordingServerTools tools;
    const ScopedVariable recording("TORVEX_GDB_TOOLS_DIR", tools.directory.path());
    Connection connection;
    // Spaces, both kinds of quotes and backslashes all have to survive the --server-cmd string.
    // The trailing slashes here and in the base path are expected to be dropped: x/ arrives as x,
    // and base// as base.
    connection.target = "My \"Target\" \\ x/";
    connection.emuPort = "probe 'one' \\\"two\\\"";
    connection.ccsBasePath = "/opt/my \"ti\"\\ccs base//";
    connection.ap = 4;
    GdbToolRunner runner;
    // The fake records its words and ends as a server that rejects them: tvx-gdb passes its status on.
    tools.fakes.serverBehaviour(R"({"exit_before_ready":2})");
    EXPECT_FALSE(runner.runScript(connection, "", kGenerousMs, outcome));
    EXPECT_EQ(outcome.exitCode, 2) << outcome.error << "\n" << outcome.diagnostics;
    EXPECT_EQ(outcome.layer, "server");
    const auto starts = tools.fakes.serverStarts();
    ASSERT_EQ(starts.size(), 1u) << outcome.diagnostics;
    const auto words = FakeTools::argv(starts[0]);
    // A value split at one of its spaces would raise this count, and the assertion also guards the
    // indexing below.
    ASSERT_EQ(words.size(), 6u);
    EXPECT_EQ(words[0], "--ccs-base-path=/opt/my \"ti\"\\ccs base");
    EXPECT_EQ(words[2], "--non-intrusive");
    EXPECT_EQ(words[3], "--single");
    EXPECT_EQ(words[4], "My \"Target\" \\ x");
    // The ap value travels inside the port argument: the port text, a colon, then {"ap":4}.
    EXPECT_EQ(words[5], "probe 'one' \\\"two\\\":{\"ap\":4}");
    const pid_t server = starts[0]["pid"].GetInt();
    EXPECT_TRUE(waitUntil([server] { return processEnded(server); })) << "tvx-gdb stopped the server it started";
}

} // namespace
} // namespace agent_gdb_runner_sim_cases
