// The GDB tool runner's texts without a child process: quoting and its round trip through the GDB server
// launcher's splitter, a server's arguments, the explanation of every exit status, the diagnostics, and the
// reading of finished runs.
#include "torvex/agent/gdb/GdbToolRunner.h"
#include "tvx-gdb/launcher/GdbServerCommand.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace agent_gdb_runner_text_cases
{
namespace
{

using agent::GdbToolRunner;
using Outcome = GdbToolRunner::RunOutcome;
using Result = subprocess::SubprocessRunner::Result;

TEST(GdbToolRunnerQuoting, QuoteArgument)
{
    const struct
    {
        std::string text;
        std::string quoted;
    } cases[] = {
        {"abc", "abc"},
        {"a b", "\"a b\""},
        {"a\tb", "\"a\tb\""},
        {"", "\"\""},
        {"it's", "\"it's\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"\\", "\\"},
        {"C:\\dir", "C:\\dir"},
        {"C:\\my dir\\", "\"C:\\\\my dir\\\\\""},
        {"--server-cmd=tvx-gdb-server \"x\"", "\"--server-cmd=tvx-gdb-server \\\"x\\\"\""},
    };
    for (const auto& each : cases)
        EXPECT_EQ(GdbToolRunner::quoteArgument(each.text), each.quoted) << each.text;
}

TEST(GdbToolRunnerQuoting, QuotePathArgument)
{
    const struct
    {
        std::string text;
        std::string quoted;
    } cases[] = {
        {"/opt/ti/", "\"/opt/ti\""},
        {"/opt/ti//\\", "\"/opt/ti\""},
        {"/", "\"/\""},
        {"//", "\"/\""},
        {"", "\"\""},
        {"a b", "\"a b\""},
        {"x\\y", "\"x\\y\""},
        {"xds110:{\"ap\":2}", "\"xds110:{\\\"ap\\\":2}\""},
        // A lone backslash would escape the closing quote.
        {"\\", "\"\""},
        {"\\\\", "\"\""},
    };
    for (const auto& each : cases)
        EXPECT_EQ(GdbToolRunner::quotePathArgument(each.text), each.quoted) << each.text;
}

// The launcher gives back every value the runner quotes, as one word, trailing slashes dropped.
TEST(GdbToolRunnerQuoting, TheLauncherSplitsServerArgumentsBackIntoTheValues)
{
    // Each row holds the three values put in and the three expected back. An empty base comes back
    // as ".", but a base of one backslash comes back empty, so the default replaces only a base
    // that was empty from the start. The row with a" --single "b checks that a quote within a
    // value cannot end the word early and turn the rest into an option.
    const struct
    {
        std::string target;
        std::string probe;
        std::string base;
        std::string target2;
        std::string probe2;
        std::string base2;
    } cases[] = {
        {"T", "sim", "", "T", "sim", "."},
        {"My Target \"A\"", "xds110:L1 2", "/opt/my ti/", "My Target \"A\"", "xds110:L1 2", "/opt/my ti"},
        {"back\\slash", "p\\\"q", "C:\\ti\\ccs base\\", "back\\slash", "p\\\"q", "C:\\ti\\ccs base"},
        {"\"", "\"\"", "a\" --single \"b", "\"", "\"\"", "a\" --single \"b"},
        {"end\"", "\\\" \\\"", "--core=1 x", "end\"", "\\\" \\\"", "--core=1 x"},
        {"\\", "x\\", "\\", "", "x", ""},
        {"trailing/", "p//", "base\\\\", "trailing", "p", "base"},
    };
    for (const auto& each : cases)
    {
        GdbToolRunner::Connection connection;
        connection.target = each.target;
        connection.emuPort = each.probe;
        connection.ccsBasePath = each.base;
        const std::string arguments = GdbToolRunner::serverArguments(connection, 4000, true, true);
        // The splitter takes a whole command line, so the program name goes in front and comes
        // back as the first word.
        const auto words = gdb_launcher::splitCommandLine("tvx-gdb-server " + arguments);
        // The whole vector is compared, so a value that broke into two words, or an option that
        // slipped out of its quotes, fails the case even when the other words are right.
        const std::vector<std::string> expected{"tvx-gdb-server",     "--ccs-base-path=" + each.base2,
                                                "--server-port=4000", "--non-intrusive",
                                                "--single",           each.target2,
                                                each.probe2};
        EXPECT_EQ(words, expected) << arguments;
    }
}

// The third argument of serverArguments switches --non-intrusive and the fourth --single. The
// access port is no option of its own: it is appended to the probe as JSON, so xds110 with ap 2
// becomes xds110:{"ap":2}, with its inner quotes escaped on the command line.
TEST(GdbToolRunnerQuoting, ServerArguments)
{
    GdbToolRunner::Connection connection;
    connection.target = "T";
    connection.emuPort = "xds110";
    connection.ccsBasePath = "/opt/ti/ccs_base/";
    connection.ap = 2;
    EXPECT_EQ(GdbToolRunner::serverArguments(connection, 4711, false, false),
              "\"--ccs-base-path=/opt/ti/ccs_base\" --server-port=4711 \"T\" \"xds110:{\\\"ap\\\":2}\"");

    // An ap of 0 is a real access port and must still be written, so a test for nonzero would be
    // wrong here. With core 0 and the single flag on, the line carries --single and no --core.
    connection.ap = 0;
    connection.core = 0;
    EXPECT_EQ(GdbToolRunner::serverArguments(connection, 1, true, true),
              "\"--ccs-base-path=/opt/ti/ccs_base\" --server-port=1 --non-intrusive --single \"T\" "
              "\"xds110:{\\\"ap\\\":0}\"");

    // An ap of -1 means none, and the probe then stays bare. Core 3 without the single flag gives
    // --core=3, and the cleared base path gives "." as in the round trip above.
    connection.ap = -1;
    connection.core = 3;
    connection.ccsBasePath.clear();
    EXPECT_EQ(GdbToolRunner::serverArguments(connection, 65535, true, false),
              "\"--ccs-base-path=.\" --server-port=65535 --non-intrusive --core=3 \"T\" \"xds110\"");
}

TEST(GdbToolRunnerQuoting, FreePortsAreOnTheLoopback)
{
    // The number differs from run to run, so only its range is checked: it must be above 0 and fit
    // a 16-bit TCP port.
    const int port = GdbToolRunner::findFreePort();
    EXPECT_GT(port, 0);
    EXPECT_LE(port, 65535);
}

// Builds an outcome as it stands before describeFailure: status, layer, diagnostics and command
// are filled in, and the error text is left for the call under test.
Outcome withStatus(int status, const std::string& layer, const std::string& diagnostics = "")
{
    Outcome outcome;
    outcome.exitCode = status;
    outcome.layer = layer;
    outcome.diagnostics = diagnostics;
    outcome.command = "tvx-gdb script --json -";
    return outcome;
}

TEST(GdbToolRunnerFailures, EveryStatusInTheLayersWords)
{
    const std::string command = "\nCommand: tvx-gdb script --json -";
    // The layer chooses both the program named and the advice: status 5 from the client speaks of
    // an unreachable server, from the server of the debug probe. An empty layer reads as the
    // client. The meaning of a status is looked up per program, so status 6 from the server keeps
    // the target error's text but is called undocumented. A detail gets a full stop unless it ends
    // in one, an empty detail gets none, and status 130 leaves the detail out.
    const struct
    {
        int status;
        std::string layer;
        std::string detail;
        std::string error;
    } cases[] = {
        {2, "server", "Unknown target 'X'",
         "tvx-gdb-server rejected its command line: Unknown target 'X'. Check 'target' "
         "against list_targets.\nExit status 2 from tvx-gdb-server: usage error (bad "
         "command line, port options or unknown target)."},
        {2, "client", "bad option.",
         "tvx-gdb rejected its command line: bad option.\nExit status 2 from tvx-gdb: usage "
         "error (bad command line)."},
        {5, "client", "Unable to reach the GDB server at 127.0.0.1:1.",
         "Connection error: Unable to reach the GDB server at 127.0.0.1:1. tvx-gdb could not reach the GDB server. "
         "Check "
         "that any 'port' or 'session_id' names a server that is still running; for a one-shot call the diagnostics "
         "show why the server did not come up.\nExit status 5 from tvx-gdb: connection error (the GDB server could not "
         "be reached)."},
        {5, "server", "Probe not found",
         "Connection error: Probe not found. tvx-gdb-server could not attach to the target. Check the debug probe with "
         "list_ports (cabling, power, serial number) and the 'target' name with list_targets.\nExit status 5 from "
         "tvx-gdb-server: connection error (probe not found, or the target refused to attach)."},
        {6, "client", "Cannot access memory at address 0x00000000",
         "Target error: Cannot access memory at address 0x00000000. The target rejected the operation, e.g. a "
         "protected "
         "or invalid address, or a run-control command in the wrong state.\nExit status 6 from tvx-gdb: target error "
         "(the remote rejected an operation)."},
        {16, "server", "The EmuPack path '/x' holds no common/uscif directory.",
         "EmuPack error: The EmuPack path '/x' holds no common/uscif directory. Configure the TI EmuPack path with "
         "set_ccs_base_path.\nExit status 16 from tvx-gdb-server: EmuPack error (the emulator plugin or EmuPack is "
         "missing or unusable)."},
        {17, "server", "Port 4000 is in use",
         "The GDB server port is already in use: Port 4000 is in use. Stop the process holding it, or pass 'port' to "
         "reuse the server that is listening there.\nExit status 17 from tvx-gdb-server: the server port is already in "
         "use."},
        {130, "client", "ignored", "The GDB run was interrupted.\nExit status 130 from tvx-gdb: interrupted (Ctrl-C)."},
        {8, "client", "",
         "The GDB run failed: \nExit status 8 from tvx-gdb: timeout (the run did not finish within "
         "--timeout)."},
        {9, "client", "Killed",
         "The GDB run failed: Killed.\nExit status 9 from tvx-gdb: not a status this process "
         "documents."},
        {6, "server", "x",
         "Target error: x. The target rejected the operation, e.g. a protected or invalid address, or "
         "a run-control command in the wrong state.\nExit status 6 from tvx-gdb-server: not a status "
         "this process documents."},
        {1, "", "Failed.",
         "The GDB run failed: Failed.\nExit status 1 from tvx-gdb: failure (details in the error "
         "message)."},
    };
    for (const auto& each : cases)
    {
        // A new outcome for each row keeps the text of one failure from reaching the next.
        Outcome outcome = withStatus(each.status, each.layer);
        GdbToolRunner::describeFailure(each.detail, outcome);
        // The command is the last line of each message, so the table leaves it out and it is added
        // here once.
        EXPECT_EQ(outcome.error, each.error + command) << each.status << " " << each.layer;
    }
}

TEST(GdbToolRunnerFailures, TracebacksHintsAndDetailsFromTheDiagnostics)
{
    // The traceback is folded into the first line of the error: its line breaks become "; " while
    // its tabs stay. The exit status and the command therefore remain the second and third lines,
    // whatever the depth of the Lua stack.
    Outcome outcome = withStatus(7, "client");
    outcome.traceback = "stack traceback:\n\t[C]: in function 'error'\n\tstdin:3: in main chunk";
    GdbToolRunner::describeFailure("stdin:3: boom", outcome);
    EXPECT_EQ(outcome.error, "Script error: stdin:3: boom. Lua traceback: stack traceback:; \t[C]: in function "
                             "'error'; \tstdin:3: in main chunk.\nExit status 7 from tvx-gdb: script error (the Lua "
                             "script raised an error).\nCommand: tvx-gdb script --json -");
    // The meaning is also kept alone, without the status number and the program name that surround
    // it in the error.
    EXPECT_EQ(outcome.exitMeaning, "script error (the Lua script raised an error)");

    // A symbol run clears the hint.
    outcome = withStatus(2, "server");
    // With the hint off, the advice to check 'target' against list_targets goes away. An empty
    // command drops the whole "Command:" line here, not just its value.
    outcome.targetHint = false;
    outcome.command.clear();
    GdbToolRunner::describeFailure("no", outcome);
    EXPECT_EQ(outcome.error, "tvx-gdb-server rejected its command line: no.\nExit status 2 from tvx-gdb-server: usage "
                             "error (bad command line, port options or unknown target).");

    // Without a detail, the last "Error: " line of the diagnostics.
    outcome = withStatus(1, "client", "Error: first\nnoise\n  Error: the last one  \nError:no blank\n");
    // The search takes the last match and ignores blanks around the line, so "the last one" wins
    // over "first". The line after it is passed over because no blank follows its colon.
    GdbToolRunner::describeFailure("", outcome);
    EXPECT_EQ(outcome.error.substr(0, outcome.error.find('\n')), "The GDB run failed: the last one.");
}

TEST(GdbToolRunnerDiagnostics, NoiseLinesGoAndTheEndIsKept)
{
    // A noise phrase counts anywhere in its line, as the text around "Duplicate configuration"
    // shows, and the whole line goes. Blank lines go too. The carriage return inside the kept text
    // survives, while the line break at the very end is removed.
    EXPECT_EQ(GdbToolRunner::filterServerLog("  \nBootfile not found: a.out\nkept one\r\nxx Duplicate configuration "
                                             "yy\nDuplicate load method\nkept two\n\n"),
              "kept one\r\nkept two");
    EXPECT_EQ(GdbToolRunner::filterServerLog(""), "");
    const std::string line(99, 'l');
    std::string log;
    for (int i = 0; i < 50; ++i)
        log += line + "\n";
    // Fifty lines of 99 letters and a line break make 5000 characters, well over the limit, and
    // the expected offsets below are counted from that size.
    ASSERT_EQ(log.size(), 5000u);
    const std::string kept = GdbToolRunner::filterServerLog(log);
    // The last line break is removed before the cut, so the 2000 characters kept start 2001 from
    // the end of the log and stop just before that break. The three dots come on top of the 2000.
    EXPECT_EQ(kept, "..." + log.substr(log.size() - 2001, 2000));
    // The cut never splits a UTF-8 sequence.
    const std::string euros = std::string(3000, 'a') + []
    {
        std::string text;
        for (int i = 0; i < 1000; ++i)
            text += "\xe2\x82\xac";
        return text;
    }();
    // The text has 3000 letters and 1000 signs of three bytes, 6000 bytes in all. Keeping 2000
    // would start 1000 bytes into the signs, which is one byte into a sign, since 999 is the last
    // multiple of three before it. The cut moves on to the next whole sign, which leaves 1998
    // bytes or 666 signs.
    const std::string cut = GdbToolRunner::filterServerLog(euros);
    EXPECT_EQ(cut, "..." + euros.substr(euros.size() - 1998));

    EXPECT_EQ(GdbToolRunner::lastErrorLine("Error: a\nError: b\n"), "b");
    // Without a matching line the answer is empty, and "Error:x" does not match because the blank
    // after the colon is part of the mark.
    EXPECT_EQ(GdbToolRunner::lastErrorLine("no error here\nError:x"), "");
}

// Describes a run that ended by itself: the timeout and truncation flags keep their defaults, and
// a test that needs them sets them afterwards.
Result finished(int status, const std::string& out, const std::string& err = "")
{
    Result run;
    run.exitCode = status;
    run.stdoutText = out;
    run.stderrText = err;
    return run;
}

TEST(GdbToolRunnerReading, TheDocumentAndItsMembers)
{
    Outcome outcome;
    outcome.command = "c";
    // Blanks and a line break around the document are accepted. On success the "result" member is
    // found in outcome.result while the document itself is still an object.
    EXPECT_TRUE(GdbToolRunner::readClientRun(
        finished(0, " {\"report\":\"tvx-gdb-result\",\"exit_code\":0,\"result\":[1,{\"a\":null}]} \n"), 1000, outcome));
    EXPECT_TRUE(outcome.hasExitCode);
    EXPECT_EQ(outcome.layer, "client");
    // This has to stop the test, because asking a rapidjson value that is no array for its Size
    // breaks the library's own assertion.
    ASSERT_TRUE(outcome.result.IsArray());
    EXPECT_EQ(outcome.result.Size(), 2u);
    EXPECT_TRUE(outcome.document.IsObject());
    EXPECT_EQ(outcome.error, "");

    // Text around the document, or another value than an object, is no document.
    for (const std::string out : {"x{\"result\":1}\n", "{\"result\":1}\nmore\n", "[1]\n", "\"text\"\n", "\n"})
    {
        Outcome other;
        other.command = "c";
        EXPECT_FALSE(GdbToolRunner::readClientRun(finished(0, out), 1000, other)) << out;
        EXPECT_TRUE(other.document.IsNull()) << out;
        // A status of 0 is not enough for success: without a document the call returns false and
        // explains why, and the command still ends the message.
        EXPECT_EQ(other.error, "The GDB run finished with a success status but reported no JSON document.\nCommand: c");
    }

    // A server layer that failed to start, reported through tvx-gdb; a non-text member is not taken.
    Outcome server;
    // The layer named in the document takes the place of "client", and with it the server's
    // wording for status 17 is chosen. The numeric traceback leaves the field empty.
    EXPECT_FALSE(GdbToolRunner::readClientRun(
        finished(17, "{\"exit_code\":17,\"layer\":\"server\",\"error\":\"Port in use\",\"traceback\":5}\n"), 1000,
        server));
    EXPECT_EQ(server.layer, "server");
    EXPECT_EQ(server.traceback, "");
    EXPECT_EQ(server.error.substr(0, server.error.find('\n')),
              "The GDB server port is already in use: Port in use. Stop the process holding it, or pass 'port' to "
              "reuse the server that is listening there.");
}

TEST(GdbToolRunnerReading, CutStreamsAndTimeouts)
{
    // Only stderr is marked as cut, and the document on stdout is whole, so the run still counts
    // as a success. The note about the cut goes in front of the diagnostics.
    Result run = finished(0, "{}\n", std::string(100, 'e') + "\nError: last words\n");
    run.stderrTruncated = true;
    Outcome outcome;
    outcome.command = "c";
    EXPECT_TRUE(GdbToolRunner::readClientRun(run, 1000, outcome));
    EXPECT_EQ(outcome.diagnostics, "stderr was cut at 16777216 bytes, the most a run captures; these lines end the "
                                   "captured part, not the log.\n" +
                                       std::string(100, 'e') + "\nError: last words");

    // A timeout outweighs the status 0 and the complete document that this run also carries. Since
    // stderr is still marked as cut, the advice is to narrow the output, because more time would
    // only produce more of it.
    run.timedOut = true;
    // The outcome is used again, so it must be reset before each reading. That clears the command
    // as well, which is why it is set again here and why the later cases end in a bare "Command:
    // ".
    outcome.reset();
    outcome.command = "c";
    EXPECT_FALSE(GdbToolRunner::readClientRun(run, 250, outcome));
    EXPECT_TRUE(outcome.timedOut);
    EXPECT_EQ(outcome.error, "The GDB run did not finish within 250 ms and was terminated. The run wrote more than "
                             "16777216 bytes, the most a run captures, so its document would be cut even if it "
                             "finished. Narrow what the command reports; a longer 'timeout_ms' does not help.\n"
                             "Command: c");
    // With nothing cut, the same timeout gives the other advice, to raise 'timeout_ms' or look at
    // the target and probe.
    run.stderrTruncated = false;
    outcome.reset();
    EXPECT_FALSE(GdbToolRunner::readClientRun(run, 250, outcome));
    EXPECT_EQ(outcome.error, "The GDB run did not finish within 250 ms and was terminated. Raise 'timeout_ms', or "
                             "check that the target and probe are responsive.\nCommand: ");

    run.timedOut = false;
    // The captured "{}" would parse, but a cut stdout cannot be relied on to hold the whole
    // document, so the reading fails before its content counts.
    run.stdoutTruncated = true;
    outcome.reset();
    EXPECT_FALSE(GdbToolRunner::readClientRun(run, 250, outcome));
    EXPECT_EQ(outcome.error, "The GDB run wrote more than 16777216 bytes, the most a run captures, so its document is "
                             "incomplete. Narrow what the command reports.\nCommand: ");
}

TEST(GdbToolRunnerReading, AFreshOutcome)
{
    Outcome outcome;
    outcome.error = "x";
    outcome.exitCode = 3;
    outcome.targetHint = false;
    outcome.document.SetObject();
    // Not everything goes back to zero or empty: the exit code returns to -1, which no finished
    // process reports, and the target hint returns to true. The JSON values become null, so an old
    // document cannot pass for a new one.
    outcome.reset();
    EXPECT_FALSE(outcome.hasExitCode);
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_EQ(outcome.exitCode, -1);
    EXPECT_TRUE(outcome.targetHint);
    EXPECT_TRUE(outcome.document.IsNull());
    EXPECT_TRUE(outcome.result.IsNull());
    EXPECT_EQ(outcome.error, "");
}

} // namespace
} // namespace agent_gdb_runner_text_cases
