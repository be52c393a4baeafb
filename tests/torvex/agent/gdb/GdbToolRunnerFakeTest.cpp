// The GDB tool runner against python3 fakes of tvx-gdb and tvx-gdb-server in a temporary
// TORVEX_GDB_TOOLS_DIR: the argument lists they record, their input and environment, the refusals, every way
// a run ends, seeded random output, sessions started from the fake server, and cancellations from another
// thread.
#include "AgentGdbTestSupport.h"

#include "image/JsonParse.h"
#include "torvex/agent/gdb/GdbToolRunner.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>

#include <unistd.h>

namespace agent_gdb_runner_fake_cases
{
namespace
{

using namespace agent_gdb_test;
using agent::GdbToolRunner;
using Connection = GdbToolRunner::Connection;
using Outcome = GdbToolRunner::RunOutcome;
using Words = std::vector<std::string>;

// Bounds runs that are expected to end without the limit; such a run returns as soon as its client
// exits. It has to stay above 60 seconds, because ACancelEndsTheRunningClient tells a cancel from
// a time-out by finishing within that time.
const int kGenerousMs = 120000;
const char* const kDocument = R"({"report":"tvx-gdb-result","report_version":1,"tool":"tvx-gdb 2.5.1-1","exit_code":0,)"
                              R"("result":{"ok":true}})";

// Gives the text before the first newline, or the whole text when there is none, since substr
// clamps a count of npos. Run errors append an exit status line and a command line, so tests of
// the leading sentence compare this part alone.
std::string startsOfLine(const std::string& text)
{
    return text.substr(0, text.find('\n'));
}

// Points the runner at fake programs for one test. GoogleTest builds a fresh fixture per test, so
// session numbering starts again at gdb-1 and recorded runs do not carry over.
class FakeToolsTest : public ::testing::Test
{
protected:
    FakeToolsTest() : directory("TORVEX_GDB_TOOLS_DIR", tools.path())
    {
        // The document travels as a string inside the behaviour's own JSON, so it is escaped a
        // second time by quoted(). Tests that set no client behaviour get this successful run.
        tools.clientBehaviour(std::string(R"({"stdout":)") + quoted(kDocument) + "}");
    }

    // Turns text into a JSON string literal: {"a":1} becomes "{\"a\":1}". The value only refers to
    // the characters of text and does not copy them, which holds here because text outlives it.
    static std::string quoted(const std::string& text)
    {
        rapidjson::Value value(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
        return toCompactJson(value);
    }

    // The arguments of the last run of the fake client.
    Words lastArguments() const
    {
        // The empty case matters: back() on an empty list is undefined, while an empty word list
        // simply fails the caller's comparison.
        const auto runs = tools.clientRuns();
        return runs.empty() ? Words() : FakeTools::argv(runs.back());
    }

    // Declaration order is construction order. The tools come first because the variable is set
    // from their path, and the runner comes after the variable; destruction goes the other way, so
    // the variable is restored before the tools go.
    FakeTools tools;
    ScopedVariable directory;
    GdbToolRunner runner;
    // Shared by the successive runs of a test, so something left over from an earlier run would
    // show. The random output test depends on this: a success after a failure must have an empty
    // error.
    Outcome outcome;
};

// With the defaults this is the smallest connection a one-shot run accepts: the probe "sim" needs
// no base path. Port, session, core, access port and unit size keep the defaults of Connection.
Connection oneShot(const std::string& target = "T", const std::string& probe = "sim")
{
    Connection connection;
    connection.target = target;
    connection.emuPort = probe;
    return connection;
}

// The port of a "--server-port=" argument inside a server command line.
std::string serverPortIn(const std::string& command)
{
    const auto at = command.find("--server-port=");
    if (at == std::string::npos)
        return "";
    const auto start = at + std::string("--server-port=").size();
    // When the port ends the text, find gives npos and the huge count is clamped to the rest.
    // "--server-port=4444 --single" gives "4444".
    return command.substr(start, command.find(' ', start) - start);
}

// The runner picks the server port itself, so the test reads it from the server command and then
// demands the same number after --port. Core and access port must appear in the server command,
// unit size and ELF file among the client's own arguments.
TEST_F(FakeToolsTest, OneShotRunsStartTheirServerThroughTvxGdb)
{
    Connection connection = oneShot();
    connection.core = 2;
    // Zero is a real access port and is passed on as {"ap":0}; the value for none is -1, used
    // further down.
    connection.ap = 0;
    connection.lauSize = 2;
    connection.elf = "/work/app one.elf";
    ASSERT_TRUE(runner.runScript(connection, "gdb.emit({ok = true})\n", kGenerousMs, outcome)) << outcome.error;
    ASSERT_TRUE(outcome.result.IsObject());
    EXPECT_TRUE(outcome.result["ok"].GetBool());
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(outcome.layer, "client");

    const auto runs = tools.clientRuns();
    ASSERT_EQ(runs.size(), 1u);
    const Words words = FakeTools::argv(runs[0]);
    // Asserted before words[2] is read, so a shorter list ends the test instead of indexing past
    // its end.
    ASSERT_EQ(words.size(), 10u);
    const std::string port = serverPortIn(words[2]);
    // The whole server command is one argument, so target and probe carry quotes of their own and
    // the quotes of the access port JSON are escaped inside them. An empty base path is passed as
    // ".".
    EXPECT_EQ(words, (Words{"script", "--json",
                            "--server-cmd=tvx-gdb-server \"--ccs-base-path=.\" --server-port=" + port +
                                " --non-intrusive --single --core=2 \"T\" \"sim:{\\\"ap\\\":0}\"",
                            "--port", port, "--lausize", "2", "--elf", "/work/app one.elf", "-"}));
    EXPECT_GT(std::stoi(port), 0);
    // The script text arrives on standard input, which the closing "-" argument stands for.
    EXPECT_STREQ(runs[0]["stdin"].GetString(), "gdb.emit({ok = true})\n");
    // The client must be a direct child of the test process; a process in between would show up
    // here with its own id.
    EXPECT_STREQ(runs[0]["parent_pid"].GetString(), std::to_string(::getpid()).c_str());
    // The reported command is one line of text, so an argument with a space is quoted in it,
    // although the client received that argument without the quotes.
    EXPECT_EQ(outcome.command, GdbToolRunner::quoteArgument(tools.path() + "/tvx-gdb") + " script --json " +
                                   GdbToolRunner::quoteArgument(words[2]) + " --port " + port +
                                   " --lausize 2 --elf \"/work/app one.elf\" -");

    // Core 0 names no core; without an access port the probe text is the port alone.
    connection.core = 0;
    connection.ap = -1;
    connection.lauSize = 0;
    connection.elf.clear();
    // The trailing slash has to be gone from the command below. The base path itself is required
    // now, because the probe is no longer the bare simulator.
    connection.ccsBasePath = "/opt/ti/ccs_base/";
    connection.emuPort = "xds110:L4000123";
    ASSERT_TRUE(runner.runScript(connection, "", kGenerousMs, outcome)) << outcome.error;
    const Words second = lastArguments();
    // Four words fewer than before: a unit size of 0 drops --lausize and its value, and an empty
    // ELF path drops --elf and its value.
    ASSERT_EQ(second.size(), 6u);
    EXPECT_EQ(second[2], "--server-cmd=tvx-gdb-server \"--ccs-base-path=/opt/ti/ccs_base\" --server-port=" +
                             serverPortIn(second[2]) + " --non-intrusive --single \"T\" \"xds110:L4000123\"");
    EXPECT_EQ(second[5], "-");
}

// A run against a given port starts no server, so core, access port and target have nowhere to go
// and are dropped without an error. The unit size is the exception, since it is an argument of the
// client.
TEST_F(FakeToolsTest, APortRunPassesNoCoreOrAccessPort)
{
    Connection connection;
    connection.port = 4444;
    connection.core = 2;
    connection.ap = 1;
    connection.target = "ignored";
    ASSERT_TRUE(runner.runScript(connection, "x", kGenerousMs, outcome)) << outcome.error;
    EXPECT_EQ(lastArguments(), (Words{"script", "--json", "--port", "4444", "-"}));
    connection.lauSize = 1;
    ASSERT_TRUE(runner.runScript(connection, "x", kGenerousMs, outcome)) << outcome.error;
    EXPECT_EQ(lastArguments(), (Words{"script", "--json", "--port", "4444", "--lausize", "1", "-"}));
}

// Checks how the parameters map to options: an empty filter leaves out --filter, the flag adds
// --all, and a limit of 0 is still passed as --limit 0. A lookup uses --name and carries neither
// limit nor filter.
TEST_F(FakeToolsTest, SymbolRuns)
{
    ASSERT_TRUE(runner.listSymbols("/a b/app.elf", "main", true, 0, kGenerousMs, outcome)) << outcome.error;
    EXPECT_EQ(lastArguments(),
              (Words{"symbols", "--json", "--all", "--filter", "main", "--limit", "0", "/a b/app.elf"}));
    EXPECT_FALSE(outcome.targetHint);
    ASSERT_TRUE(runner.listSymbols("app.elf", "", false, 25, kGenerousMs, outcome)) << outcome.error;
    EXPECT_EQ(lastArguments(), (Words{"symbols", "--json", "--limit", "25", "app.elf"}));
    ASSERT_TRUE(runner.lookupSymbol("app.elf", "main", kGenerousMs, outcome)) << outcome.error;
    EXPECT_EQ(lastArguments(), (Words{"symbols", "--json", "--name", "main", "app.elf"}));
    EXPECT_STREQ(tools.clientRuns().back()["stdin"].GetString(), "");

    // A usage error of a symbol run carries no hint about the target.
    tools.clientBehaviour(R"({"stdout":"{\"exit_code\":2,\"layer\":\"server\",\"error\":\"bad\"}","exit":2})");
    // Both calls get the same answer from the fake, as its behaviour stays until it is set again.
    // The layer "server" in the document selects the wording about tvx-gdb-server; the kind of run
    // decides whether the advice about the target follows.
    EXPECT_FALSE(runner.lookupSymbol("app.elf", "main", kGenerousMs, outcome));
    EXPECT_EQ(startsOfLine(outcome.error), "tvx-gdb-server rejected its command line: bad.");
    EXPECT_FALSE(runner.runScript(oneShot(), "", kGenerousMs, outcome));
    EXPECT_EQ(startsOfLine(outcome.error), "tvx-gdb-server rejected its command line: bad. Check 'target' against "
                                           "list_targets.");
}

TEST_F(FakeToolsTest, Refusals)
{
    const std::string noServer = "Provide 'target' and 'emu_port' (see list_targets and list_ports), or a "
                                 "'session_id' from gdb_session_start, or the 'port' of a running GDB server.";
    const std::string noEmuPack = "ccs-base-path is not set; reaching a JTAG probe needs a TI EmuPack. Configure it "
                                  "with set_ccs_base_path.";
    EXPECT_FALSE(runner.runScript(oneShot(""), "", kGenerousMs, outcome));
    EXPECT_EQ(outcome.error, noServer);
    EXPECT_FALSE(runner.runScript(oneShot("T", ""), "", kGenerousMs, outcome));
    EXPECT_EQ(outcome.error, noServer);
    EXPECT_FALSE(runner.runScript(oneShot("T", "xds110"), "", kGenerousMs, outcome));
    EXPECT_EQ(outcome.error, noEmuPack);
    // The access port written into the probe text makes it differ from "sim", so the EmuPack is
    // demanded. The same text built from "sim" and ap = 0 passes in the one-shot test, so the
    // check looks at the probe as given.
    EXPECT_FALSE(runner.runScript(oneShot("T", "sim:{\"ap\":0}"), "", kGenerousMs, outcome))
        << "only the bare simulator goes without an EmuPack";

    rapidjson::Document info;
    EXPECT_FALSE(runner.launchSession(oneShot(""), false, info, outcome));
    // Shorter than the refusal of a script run: a session start cannot use an existing session or
    // port, so the message offers neither.
    EXPECT_EQ(outcome.error, "Provide 'target' and 'emu_port' (see list_targets and list_ports).");
    EXPECT_EQ(runner.lastError(), outcome.error);
    EXPECT_FALSE(runner.launchSession(oneShot("T", "xds110"), false, info, outcome));
    EXPECT_EQ(outcome.error, noEmuPack);
    EXPECT_EQ(runner.lastError(), noEmuPack);

    Connection session;
    session.sessionId = "gdb-7";
    // A session name alone selects the session path, so the message concerns the unknown name and
    // not the absent target.
    EXPECT_FALSE(runner.runScript(session, "", kGenerousMs, outcome));
    EXPECT_EQ(outcome.error, "No active GDB session named 'gdb-7'. Start one with gdb_session_start, or pass "
                             "'target' and 'emu_port' for a one-shot run.");
    EXPECT_FALSE(runner.stopSession());
    EXPECT_EQ(runner.lastError(), "No GDB session is active.");
    EXPECT_FALSE(runner.getSessionInfo(info));
    // The preset text shows that the message is written only when a session has in fact ended;
    // with no session at all the call returns false and leaves it alone.
    std::string message = "untouched";
    EXPECT_FALSE(runner.checkSessionEnded(message));
    EXPECT_EQ(message, "untouched");
    EXPECT_TRUE(tools.clientRuns().empty()) << "no refused call started the client";

    // A canceller already set starts nothing.
    runner.canceller().cancel();
    EXPECT_FALSE(runner.runScript(oneShot(), "", kGenerousMs, outcome));
    EXPECT_EQ(outcome.error, "Unable to launch " + tools.path() + "/tvx-gdb.");
    // A cancel stays in force until it is reset, so without this line a later run on the same
    // runner would be refused as well.
    runner.canceller().reset();
    EXPECT_TRUE(tools.clientRuns().empty());
}

// Uses no fixture because it controls the variable itself. The first value lives in an inner
// block, so it is restored before the second one is set.
TEST(GdbToolRunnerTools, TheToolsDirectory)
{
    GdbToolRunner runner;
    Outcome outcome;
    // On Linux this link names the running executable, so its parent is the directory the runner
    // must fall back to. The expectations need that directory to hold no tvx-gdb.
    const std::string own = boost::filesystem::read_symlink("/proc/self/exe").parent_path().string();
    {
        // Empty is as unset: the runner's own directory, which holds no tvx-gdb here.
        const ScopedVariable empty("TORVEX_GDB_TOOLS_DIR", "");
        EXPECT_EQ(GdbToolRunner::toolsDirectory(), own);
        EXPECT_FALSE(runner.runScript(oneShot(), "", kGenerousMs, outcome));
        EXPECT_EQ(outcome.error, "tvx-gdb not found at " + own + "/tvx-gdb; the GDB tooling ships next to tvx-agent.");
    }

    // A directory without either program.
    TempDirectory emptyTools;
    const ScopedVariable directory("TORVEX_GDB_TOOLS_DIR", emptyTools.path());
    EXPECT_EQ(GdbToolRunner::toolsDirectory(), emptyTools.path());
    const std::string missing =
        "tvx-gdb not found at " + emptyTools.path() + "/tvx-gdb; the GDB tooling ships next to tvx-agent.";
    EXPECT_FALSE(runner.runScript(oneShot(), "", kGenerousMs, outcome));
    EXPECT_EQ(outcome.error, missing);
    EXPECT_FALSE(runner.listSymbols("a.elf", "", false, 0, kGenerousMs, outcome));
    EXPECT_EQ(outcome.error, missing);
    EXPECT_FALSE(runner.lookupSymbol("a.elf", "main", kGenerousMs, outcome));
    EXPECT_EQ(outcome.error, missing);
    rapidjson::Document info;
    // A session start looks for the server program, whereas the runs above look for the client,
    // hence the different name in the message.
    EXPECT_FALSE(runner.launchSession(oneShot(), false, info, outcome));
    EXPECT_EQ(outcome.error, "tvx-gdb-server not found at " + emptyTools.path() +
                                 "/tvx-gdb-server; the GDB tooling ships next to tvx-agent.");
    EXPECT_EQ(runner.lastError(), outcome.error);

    // Anything under the name counts as present; a directory then cannot be started.
    boost::filesystem::create_directory(emptyTools.file("tvx-gdb"));
    // The server program is still absent, yet the error is about launching the client: a one-shot
    // run only names the server in an argument and does not look for it first.
    EXPECT_FALSE(runner.runScript(oneShot(), "", kGenerousMs, outcome));
    EXPECT_EQ(outcome.error, "Unable to launch " + emptyTools.path() + "/tvx-gdb.");
}

TEST_F(FakeToolsTest, RunsThatEndInATimeOut)
{
    // The fake writes some output and then stays alive, so only the limit of 1000 ms can end the
    // run. The exit code is still expected to be known, because the terminated client is collected
    // before the call returns.
    tools.clientBehaviour(R"({"stdout":"partial","hang":true})");
    EXPECT_FALSE(runner.runScript(oneShot(), "", 1000, outcome));
    EXPECT_TRUE(outcome.timedOut);
    EXPECT_TRUE(outcome.hasExitCode);
    EXPECT_EQ(outcome.error, "The GDB run did not finish within 1000 ms and was terminated. Raise 'timeout_ms', or "
                             "check that the target and probe are responsive.\nCommand: " +
                                 outcome.command);

    // Output past the capture limit gets the other hint. The limit is generous for 17 MiB to pass first.
    tools.clientBehaviour(R"({"stdout_bytes":17825792,"hang":true})");
    // 17825792 bytes are 17 MiB, one more than the 16 MiB captured. The limit must leave time for
    // the overflow to happen; if it struck earlier, the message would be the ordinary one about
    // raising the time-out.
    EXPECT_FALSE(runner.runScript(oneShot(), "", 20000, outcome));
    EXPECT_TRUE(outcome.timedOut);
    EXPECT_EQ(outcome.error, "The GDB run did not finish within 20000 ms and was terminated. The run wrote more than "
                             "16777216 bytes, the most a run captures, so its document would be cut even if it "
                             "finished. Narrow what the command reports; a longer 'timeout_ms' does not help.\n"
                             "Command: " +
                                 outcome.command);
    for (const auto& run : tools.clientRuns())
        EXPECT_TRUE(waitUntil([&run] { return processEnded(run["pid"].GetInt()); }));
}

TEST_F(FakeToolsTest, RunsThatEndOnTheirOwn)
{
    // Standard output cut at the capture limit.
    tools.clientBehaviour(R"({"stdout_bytes":17825792})");
    // The same output without the hang: the client exits with success, yet the run fails because
    // its document was cut, and the message says nothing of time.
    EXPECT_FALSE(runner.runScript(oneShot(), "", kGenerousMs, outcome));
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_EQ(outcome.error, "The GDB run wrote more than 16777216 bytes, the most a run captures, so its document is "
                             "incomplete. Narrow what the command reports.\nCommand: " +
                                 outcome.command);

    tools.clientBehaviour(R"({"stderr":"some log\n"})");
    // A success status is not enough without a document. The log still reaches the diagnostics,
    // with its final newline removed.
    EXPECT_FALSE(runner.runScript(oneShot(), "", kGenerousMs, outcome));
    EXPECT_EQ(outcome.error,
              "The GDB run finished with a success status but reported no JSON document.\nCommand: " + outcome.command);
    EXPECT_EQ(outcome.diagnostics, "some log");

    // A failed script with what it emitted before the failure.
    tools.clientBehaviour(
        R"({"stdout":"{\"report\":\"tvx-gdb-result\",\"exit_code\":1,\"layer\":\"client\",)"
        R"(\"error\":\"Cannot access memory at address 0x00000010\",\"result\":{\"partial\":[1,2]}}\n","exit":1})");
    // Failure does not discard the document: a caller can still read what the script emitted
    // before the error, here an array of two numbers.
    EXPECT_FALSE(runner.runScript(oneShot(), "", kGenerousMs, outcome));
    EXPECT_EQ(outcome.error, "The GDB run failed: Cannot access memory at address 0x00000010.\nExit status 1 from "
                             "tvx-gdb: failure (details in the error message).\nCommand: " +
                                 outcome.command);
    ASSERT_TRUE(outcome.result.IsObject());
    EXPECT_EQ(outcome.result["partial"].Size(), 2u);
    EXPECT_TRUE(outcome.document.IsObject());

    tools.clientBehaviour(R"({"stdout":"{\"exit_code\":7,\"error\":\"stdin:1: boom\",)"
                          R"(\"traceback\":\"stack traceback:\\n\\tstdin:1: in main chunk\"}","exit":7})");
    EXPECT_FALSE(runner.runScript(oneShot(), "", kGenerousMs, outcome));
    // The error folds the traceback into its first line, so the newline becomes "; " while the tab
    // stays. The separate traceback field keeps the real line breaks.
    EXPECT_EQ(startsOfLine(outcome.error),
              "Script error: stdin:1: boom. Lua traceback: stack traceback:; \tstdin:1: in main chunk.");
    EXPECT_EQ(outcome.traceback, "stack traceback:\n\tstdin:1: in main chunk");
}

TEST_F(FakeToolsTest, Diagnostics)
{
    // The filler is 50 lines of 100 characters, 5000 in all, so only the end of the log fits. What
    // remains is "..." and the last 2000 characters, which makes 2003.
    std::string log = "Bootfile not found\nDuplicate configuration A\nDuplicate load method B\n";
    for (int i = 0; i < 50; ++i)
        log += std::string(99, 'a' + i % 26) + "\n";
    log += "Error: the probe went away\n";
    rapidjson::Document behaviour;
    behaviour.SetObject();
    // Built with the allocator, the value holds its own copy of the log, and serialising it
    // escapes the newlines that a hand-written string would have to spell out.
    behaviour.AddMember("stderr", rapidjson::Value(log.c_str(), behaviour.GetAllocator()), behaviour.GetAllocator());
    behaviour.AddMember("exit", 5, behaviour.GetAllocator());
    tools.clientBehaviour(toCompactJson(behaviour));
    EXPECT_FALSE(runner.runScript(oneShot(), "", kGenerousMs, outcome));
    ASSERT_EQ(outcome.diagnostics.size(), 2003u);
    EXPECT_EQ(outcome.diagnostics.substr(0, 3), "...");
    EXPECT_EQ(outcome.diagnostics.find("Bootfile"), std::string::npos);
    // The closing line has 26 characters. It must survive the cut, because the error below takes
    // its detail from it, without the "Error: " prefix.
    EXPECT_EQ(outcome.diagnostics.substr(outcome.diagnostics.size() - 26), "Error: the probe went away");
    // Without a document, the detail is the last error line of the diagnostics.
    EXPECT_EQ(startsOfLine(outcome.error), "Connection error: the probe went away. tvx-gdb could not reach the GDB "
                                           "server. Check that any 'port' or 'session_id' names a server that is "
                                           "still running; for a one-shot call the diagnostics show why the server "
                                           "did not come up.");

    tools.clientBehaviour(R"({"stderr":"Error: first\n","stderr_bytes":17825792,"exit":1})");
    // The capture stops inside the run of 'e' characters, so the kept tail is 2000 of them and the
    // early error line is gone. The notice goes in front of the usual "...", which makes these
    // diagnostics longer than 2003.
    EXPECT_FALSE(runner.runScript(oneShot(), "", kGenerousMs, outcome));
    EXPECT_EQ(outcome.diagnostics, "stderr was cut at 16777216 bytes, the most a run captures; these lines end the "
                                   "captured part, not the log.\n..." +
                                       std::string(2000, 'e'));
}

// Whatever the fake prints, the outcome must be consistent: an exit code is present, the error is
// empty exactly on success, and success implies a document object. Even seeds run a script and odd
// ones list symbols, 20 of each.
TEST_F(FakeToolsTest, SeededRandomOutputAlwaysYieldsAnOutcome)
{
    Connection connection;
    connection.port = 1234;
    for (int seed = 1; seed <= 40; ++seed)
    {
        // Adds the seed to failure messages, so a failing case can be run again on its own.
        SCOPED_TRACE(seed);
        tools.clientBehaviour("{\"random_seed\":" + std::to_string(seed) + "}");
        const bool succeeded = seed % 2 == 0 ? runner.runScript(connection, "", kGenerousMs, outcome)
                                             : runner.listSymbols("a.elf", "", false, 0, kGenerousMs, outcome);
        EXPECT_TRUE(outcome.hasExitCode);
        EXPECT_EQ(succeeded, outcome.error.empty()) << outcome.error;
        if (succeeded)
        {
            EXPECT_TRUE(outcome.document.IsObject());
        }
        EXPECT_LE(outcome.diagnostics.size(), 2003u);
    }
}

// Follows three sessions on one runner, checking what the server is started with, what the session
// description says and which arguments later client runs get from it.
TEST_F(FakeToolsTest, SessionsFromTheFakeServer)
{
    Connection connection = oneShot("T", "sim");
    connection.core = 1;
    connection.ap = 3;
    rapidjson::Document info;
    ASSERT_TRUE(runner.launchSession(connection, true, info, outcome)) << outcome.error;
    const auto starts = tools.serverStarts();
    ASSERT_EQ(starts.size(), 1u);
    const Words serverWords = FakeTools::argv(starts[0]);
    ASSERT_EQ(serverWords.size(), 6u);
    const std::string port = serverWords[1].substr(std::string("--server-port=").size());
    // The server is started directly from a word list, so the access port JSON needs no escaping
    // here, unlike in the one-shot command. A session server also gets no --single.
    EXPECT_EQ(serverWords, (Words{"--ccs-base-path=.", "--server-port=" + port, "--non-intrusive", "--core=1", "T",
                                  "sim:{\"ap\":3}"}));
    EXPECT_EQ(toCompactJson(info), "{\"session_id\":\"gdb-1\",\"port\":" + port +
                                       ",\"target\":\"T\",\"emu_port\":\"sim\",\"non_intrusive\":true,\"core\":1,"
                                       "\"ap\":3}");
    rapidjson::Document again;
    ASSERT_TRUE(runner.getSessionInfo(again));
    // The description is compared as text, so the stored session has to give the same members in
    // the same order as the launch did.
    EXPECT_EQ(toCompactJson(again), toCompactJson(info));

    // Session runs name the session's port and the size its server reported, never a core or access port.
    Connection session;
    session.sessionId = "gdb-1";
    session.core = 2;
    session.ap = 5;
    ASSERT_TRUE(runner.runScript(session, "s", kGenerousMs, outcome)) << outcome.error;
    EXPECT_EQ(lastArguments(), (Words{"script", "--json", "--port", port, "--lausize", "2", "-"}));
    session.lauSize = 1;
    session.port = 9;
    ASSERT_TRUE(runner.runScript(session, "s", kGenerousMs, outcome)) << outcome.error;
    EXPECT_EQ(lastArguments(), (Words{"script", "--json", "--port", port, "--lausize", "1", "-"}))
        << "the session wins over a port";

    // The refused start must leave the first session in place and use up no number; the next
    // successful start is gdb-2.
    EXPECT_FALSE(runner.launchSession(connection, true, info, outcome));
    EXPECT_EQ(outcome.error, "A GDB session is already active (gdb-1); stop it with gdb_session_stop first.");
    EXPECT_EQ(runner.lastError(), outcome.error);

    const pid_t first = starts[0]["pid"].GetInt();
    ASSERT_TRUE(runner.stopSession());
    EXPECT_TRUE(waitUntil([first] { return processEnded(first); }));
    EXPECT_FALSE(runner.getSessionInfo(info));

    // A server that reports no size and another port; intrusive, so no --non-intrusive.
    tools.serverBehaviour(R"({"lau_size":null,"port":5555})");
    ASSERT_TRUE(runner.launchSession(oneShot(), false, info, outcome)) << outcome.error;
    EXPECT_STREQ(info["session_id"].GetString(), "gdb-2");
    // The port in the server's record replaces the one the runner chose, and the client run below
    // is sent to 5555.
    EXPECT_EQ(info["port"].GetInt(), 5555);
    EXPECT_FALSE(info["non_intrusive"].GetBool());
    EXPECT_FALSE(info.HasMember("core"));
    EXPECT_FALSE(info.HasMember("ap"));
    EXPECT_EQ(FakeTools::argv(tools.serverStarts().back()).size(), 4u);
    // Clears the unit size of 1 and the port 9 set above; a leftover size would add --lausize to
    // the run below.
    session = Connection();
    session.sessionId = "gdb-2";
    ASSERT_TRUE(runner.runScript(session, "s", kGenerousMs, outcome)) << outcome.error;
    EXPECT_EQ(lastArguments(), (Words{"script", "--json", "--port", "5555", "-"}));
    runner.stopSession();

    // The size asked for at the start beats the reported one; a record without a port keeps the chosen one.
    tools.serverBehaviour(R"({"port":null})");
    connection = oneShot();
    connection.lauSize = 1;
    ASSERT_TRUE(runner.launchSession(connection, false, info, outcome)) << outcome.error;
    EXPECT_STREQ(info["session_id"].GetString(), "gdb-3");
    // "--server-port=" has 14 characters, so the rest of the word is the port number.
    const std::string chosen = FakeTools::argv(tools.serverStarts().back())[1].substr(14);
    EXPECT_EQ(std::to_string(info["port"].GetInt()), chosen);
    session.sessionId = "gdb-3";
    ASSERT_TRUE(runner.runScript(session, "s", kGenerousMs, outcome)) << outcome.error;
    // The run itself asks for no size, so the 1 comes from the session, where it was stored at
    // launch.
    EXPECT_EQ(lastArguments(), (Words{"script", "--json", "--port", chosen, "--lausize", "1", "-"}));
}

// Quotes, backslashes and spaces must arrive unchanged, each value as a single word. Trailing
// slashes are the exception: one goes from the target and both from the base path. The access port
// JSON is appended to the probe.
TEST_F(FakeToolsTest, ValuesReachTheSessionServerAsOneArgumentEach)
{
    Connection connection;
    connection.target = "My \"Target\" \\ x/";
    connection.emuPort = "probe 'one' \\\"two\\\"";
    connection.ccsBasePath = "/opt/my \"ti\"\\ccs base//";
    connection.ap = 4;
    rapidjson::Document info;
    ASSERT_TRUE(runner.launchSession(connection, false, info, outcome)) << outcome.error;
    const Words words = FakeTools::argv(tools.serverStarts().back());
    ASSERT_EQ(words.size(), 4u);
    EXPECT_EQ(words[0], "--ccs-base-path=/opt/my \"ti\"\\ccs base");
    EXPECT_EQ(words[2], "My \"Target\" \\ x");
    EXPECT_EQ(words[3], "probe 'one' \\\"two\\\":{\"ap\":4}");
    EXPECT_STREQ(info["target"].GetString(), connection.target.c_str()) << "the description keeps the given texts";
}

TEST_F(FakeToolsTest, SessionStartsThatFail)
{
    tools.serverBehaviour(R"({"stderr":["Bootfile not found","Error: Unknown target 'T'."],"exit_before_ready":2})");
    rapidjson::Document info;
    EXPECT_FALSE(runner.launchSession(oneShot(), false, info, outcome));
    const std::string server = tools.path() + "/tvx-gdb-server";
    const std::string port = FakeTools::argv(tools.serverStarts().back())[1].substr(14);
    // The reported command quotes the texts even though the server received them as plain words.
    const std::string command = server + " \"--ccs-base-path=.\" --server-port=" + port + " \"T\" \"sim\"";
    EXPECT_EQ(outcome.command, command);
    EXPECT_TRUE(outcome.hasExitCode);
    EXPECT_EQ(outcome.exitCode, 2);
    EXPECT_EQ(outcome.layer, "server");
    // The Bootfile line is missing although this log is far too short to be cut, so it is filtered
    // out. The "Error: " prefix stays here but is dropped in the error sentence.
    EXPECT_EQ(outcome.diagnostics, "Error: Unknown target 'T'.");
    EXPECT_EQ(outcome.error, "tvx-gdb-server rejected its command line: Unknown target 'T'. Check 'target' against "
                             "list_targets.\nExit status 2 from tvx-gdb-server: usage error (bad command line, port "
                             "options or unknown target).\nCommand: " +
                                 command);
    EXPECT_EQ(runner.lastError(), outcome.error);
    EXPECT_FALSE(runner.getSessionInfo(info));

    // A server that ends after its record leaves a session that the next look finds ended.
    tools.serverBehaviour(R"({"exit_after_ready":3})");
    ASSERT_TRUE(runner.launchSession(oneShot(), false, info, outcome)) << outcome.error;
    // The failed start before this one took no number, so the first session that comes up is still
    // gdb-1.
    EXPECT_STREQ(info["session_id"].GetString(), "gdb-1");
    std::string message;
    // Launching succeeds as soon as the record is there, so the exit may come a little later and
    // has to be polled for.
    EXPECT_TRUE(waitUntil([&] { return runner.checkSessionEnded(message); }));
    EXPECT_EQ(message, "GDB session gdb-1 has ended: its server exited with status 3. Start a new one with "
                       "gdb_session_start.");
    EXPECT_FALSE(runner.getSessionInfo(info));
}

TEST_F(FakeToolsTest, ACancelEndsTheRunningClient)
{
    tools.clientBehaviour(R"({"hang":true})");
    std::thread cancelling(
        [this]
        {
            // Waits for the fake to record its run, because a cancel set earlier would prevent the
            // start and test something else. The result is ignored on purpose: the cancel must be
            // sent either way, or the run would last its full limit.
            waitUntil([this] { return !tools.clientRuns().empty(); });
            runner.canceller().cancel();
        });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(runner.runScript(oneShot(), "", kGenerousMs, outcome));
    // Joined before the first ASSERT, since an early return with a joinable thread would end the
    // whole program through std::terminate.
    cancelling.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_TRUE(outcome.hasExitCode);
    ASSERT_EQ(tools.clientRuns().size(), 1u);
    const pid_t client = tools.clientRuns()[0]["pid"].GetInt();
    // Checked once without waiting: the client has to be gone by the time the cancelled run
    // returns.
    EXPECT_TRUE(processEnded(client));
    runner.canceller().reset();
}

TEST_F(FakeToolsTest, ACancelAbandonsASessionStart)
{
    // The fake server starts but never reports ready, so the launch stays in its wait until the
    // cancel arrives.
    tools.serverBehaviour(R"({"ready":false})");
    std::thread cancelling(
        [this]
        {
            waitUntil([this] { return !tools.serverStarts().empty(); });
            runner.canceller().cancel();
        });
    rapidjson::Document info;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(runner.launchSession(oneShot(), false, info, outcome));
    cancelling.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25)) << "well before the ready timeout";
    const auto starts = tools.serverStarts();
    ASSERT_EQ(starts.size(), 1u);
    const std::string port = FakeTools::argv(starts[0])[1].substr(14);
    EXPECT_EQ(outcome.error, "The wait for the GDB server was abandoned.\nCommand: " + tools.path() +
                                 "/tvx-gdb-server \"--ccs-base-path=.\" --server-port=" + port + " \"T\" \"sim\"");
    EXPECT_FALSE(runner.getSessionInfo(info));
    const pid_t group = starts[0]["pgid"].GetInt();
    // The server leads a process group of its own, so ending the group also reaches its children
    // without touching the test process.
    EXPECT_EQ(group, starts[0]["pid"].GetInt());
    // Signal 0 delivers nothing and only asks whether the group exists. ESRCH means no member is
    // left; another error, such as a lack of permission, would not prove that.
    EXPECT_TRUE(waitUntil([group] { return ::kill(-group, 0) == -1 && errno == ESRCH; }));
    runner.canceller().reset();
}

} // namespace
} // namespace agent_gdb_runner_fake_cases
