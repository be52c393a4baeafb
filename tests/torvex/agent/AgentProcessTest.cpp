// tvx-agent as a process: its command line, the MCP session over its standard input and output (raw lines
// a real host never sends included), its start failures, SIGINT and the end of input, and cancellations of
// the running call. The test build (tvx-agent-test) adds the test tools; both are staged beside the
// scriptable fake engine, and the deliverable also runs beside the real engine of the build tree.
#include "AgentSession.h"

#include "../cli/CliProcess.h"

#include <gtest/gtest.h>

#include <random>

namespace agent_test {

namespace {

// The stage is built on first use and then shared by the tests of this process, so a test must not
// change what is in it.
const CliStage& deliverableStage()
{
    static CliStage stage(CliStage::Engine::Fake, "tvx-agent");
    return stage;
}

const CliStage& testBuildStage()
{
    static CliStage stage(CliStage::Engine::Fake, "tvx-agent-test");
    return stage;
}

// The id is pasted in as raw JSON. A number is passed as 1, but a string id must bring its own
// quotes, as in R"("four")".
std::string pingRequest(const std::string& id)
{
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})";
}

// Replies are compared byte for byte, so the key order and the lack of spaces are part of what is
// expected.
std::string pingReply(const std::string& id)
{
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})";
}

std::string runChildCall(const std::string& id)
{
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":"test_run_child"}})";
}

// A notification: it has no id of its own and gets no answer. The call it means is named by
// requestId, which must be spelled as in that call, quotes included.
std::string cancellation(const std::string& id)
{
    return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + id + "}}";
}

// One agent of the test build with its own home, corpus and tools directories.
class Agent
{
public:
    explicit Agent(AgentSession::Environment extra = {}, const std::string& program = testBuildStage().program(),
        std::vector<std::string> arguments = {"mcp"})
    {
        // The corpus index is written before the agent starts, so the process finds it from the
        // beginning.
        writeBelow(corpus, "index.json", R"({"schema_version":1,"sections":[]})");
        AgentSession::Environment environment{{"HOME", home.path().string()}, {"TORVEX_DOCS_CORPUS_DIR", corpus.path().string()},
            {"TORVEX_GDB_TOOLS_DIR", tools.path().string()}, {"TVX_FAKE_LOG", home.path().string() + "/calls.log"}};
        // Extra variables go in last, so a test can replace a default of the same name as well as
        // add a new one.
        for (auto& [name, value] : extra)
            environment[name] = value;
        session = std::make_unique<AgentSession>(program, arguments, environment);
    }

    // The next output line, which must be one JSON text.
    std::string next()
    {
        // A failed read is reported but does not stop the test, since the method returns a value.
        // The caller then gets an empty line.
        std::string line;
        EXPECT_TRUE(session->readLine(line)) << "no line from tvx-agent; its standard error:\n" << session->errorText();
        EXPECT_TRUE(isOneJsonText(line)) << line;
        return line;
    }
    std::string call(const std::string& request)
    {
        session->sendLine(request);
        return next();
    }
    // The file that TVX_FAKE_LOG names. Read it after wait() when the whole log matters, because
    // the shutdown entry comes last.
    std::string calls() const { return readWholeFile(home.path().string() + "/calls.log"); }

    TemporaryDirectory home;
    TemporaryDirectory corpus;
    TemporaryDirectory tools;
    // Declared last so that it is destroyed first: the process is gone before the directories it
    // uses are removed.
    std::unique_ptr<AgentSession> session;
};

const std::string kUsageEnd = "--help                Show this message.\n";

} // namespace

TEST(AgentProcess, CommandLine)
{
    // Status 0 is for help or no command, 1 for an unknown command or words the parser refuses, 2
    // for usage errors found by register. Where usage is false, standard output must be empty.
    const struct
    {
        std::vector<std::string> arguments;
        int status;
        bool usage;
        std::string err;
    } cases[] = {
        {{}, 0, true, ""},
        {{"--help"}, 0, true, ""},
        {{"register", "--help"}, 0, true, ""},
        {{"--help", "mcp"}, 0, true, ""},
        {{"frobnicate"}, 1, true, "Unknown command: frobnicate\n"},
        {{"mcp", "extra"}, 1, false, "too many positional options have been specified on the command line\n"},
        {{"--bogus", "mcp"}, 1, false, "unrecognised option '--bogus'\n"},
        // register gets its options: usage errors it finds before it writes anything.
        {{"register", "--host", "bogus"}, 2, false,
            "Unknown agent host 'bogus'. Run 'tvx-agent --help' for the list.\n"},
        {{"register", "--host", "claude", "--codex", "--dir=/x"}, 2, false,
            "--dir requires exactly one host (--host, --claude, --codex, or --opencode).\n"},
    };
    for (const auto& c : cases)
    {
        const CliResult result = runCli(deliverableStage().program(), c.arguments);
        const std::string words = ::testing::PrintToString(c.arguments);
        EXPECT_EQ(result.status, c.status) << words;
        EXPECT_EQ(result.err, c.err) << words;
        if (c.usage)
        {
            // Only the two ends of the text are compared here: the banner holds a changing build
            // time, and the AgentOptions tests cover the body.
            EXPECT_EQ(result.out.rfind("Torvex Agent v2.5.1-1 (", 0), 0u) << words;
            EXPECT_EQ(result.out.substr(result.out.size() - kUsageEnd.size()), kUsageEnd) << words;
        }
        else
            EXPECT_EQ(result.out, "") << words;
        EXPECT_TRUE(result.calls.empty()) << words << ": the engine is loaded only by mcp";
    }
}

TEST(AgentProcess, McpIgnoresRegisterOptions)
{
    Agent agent({}, deliverableStage().program(), {"mcp", "--claude"});
    EXPECT_EQ(agent.call(pingRequest("1")), pingReply("1"));
    agent.session->closeInput();
    EXPECT_EQ(agent.session->readToEnd(), "");
    EXPECT_EQ(agent.session->wait(), 0);
    // The whole log is compared, so the engine is enabled, activated and disabled once each, and
    // the ping adds no engine call.
    EXPECT_EQ(agent.calls(), "enable 16\nactivate 0\ndisable\n");
}

TEST(AgentProcess, AnEmptyInputEndsTheSessionAtOnce)
{
    // Standard input is /dev/null: nothing on standard output.
    const CliResult result = runCli(deliverableStage().program(), {"mcp"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    // The engine is started and shut down in full even though no request ever came.
    EXPECT_EQ(result.calls, (std::vector<std::string>{"enable 16", "activate 0", "disable"}));
}

TEST(AgentProcess, InitializeOverRawLines)
{
    Agent agent;
    // version is raw JSON, so a row can send a number as well as a string. The first row gets its
    // own version back; the number and the unknown date both get 2025-06-18.
    const struct
    {
        std::string version;
        std::string chosen;
    } cases[] = {
        {R"("2024-11-05")", "2024-11-05"},
        {"5", "2025-06-18"},
        {R"("2099-01-01")", "2025-06-18"},
    };
    // One session answers initialize three times, so the rows need no fresh process.
    for (const auto& c : cases)
    {
        const std::string reply = agent.call(
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)" + c.version + "}}");
        // rfind from position 0 tests how the reply starts. The quote and comma after the version
        // make it match in full, and the rest of the result is left open.
        EXPECT_EQ(reply.rfind(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":")" + c.chosen + "\",", 0), 0u)
            << reply;
    }
}

TEST(AgentProcess, RequestLinesAsTheyCome)
{
    Agent agent;
    EXPECT_EQ(agent.call(pingRequest("1")), pingReply("1"));
    // CR LF, blank lines and notifications: only the requests are answered.
    agent.session->send(pingRequest("2") + "\r\n\n \t\r\n\r\n" + R"({"jsonrpc":"2.0","method":"notifications/initialized"})" +
                        "\n" + R"({"jsonrpc":"2.0","method":"ping"})" + "\n");
    EXPECT_EQ(agent.next(), pingReply("2"));
    // Back to back in one write, answered in order.
    agent.session->send(pingRequest("3") + "\n" + pingRequest(R"("four")") + "\n");
    // This also proves the two notifications silent: an answer to either would have been read here
    // in place of the reply to 3.
    EXPECT_EQ(agent.next(), pingReply("3"));
    EXPECT_EQ(agent.next(), pingReply(R"("four")"));
    // The id cannot be read from a broken line, so the error carries null. The session goes on, as
    // the reply to 5 shows.
    EXPECT_EQ(agent.call("{not json"), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
    // The last line needs no line feed; the end of input then ends the session.
    agent.session->send(pingRequest("5"));
    agent.session->closeInput();
    EXPECT_EQ(agent.next(), pingReply("5"));
    EXPECT_EQ(agent.session->readToEnd(), "");
    EXPECT_EQ(agent.session->wait(), 0);
    EXPECT_EQ(agent.calls(), "enable 16\nactivate 0\ndisable\n");
}

TEST(AgentProcess, AnEngineThatPrintsReachesStandardErrorOnly)
{
    Agent agent(AgentSession::Environment{{"TVX_FAKE_PRINT", "a chatty engine line"}});
    // The reply must be the first line on standard output, so engine text leaking there would fail
    // this comparison.
    EXPECT_EQ(agent.call(pingRequest("1")), pingReply("1"));
    agent.session->closeInput();
    EXPECT_EQ(agent.session->readToEnd(), "");
    EXPECT_EQ(agent.session->wait(), 0);
    // Read after wait(), when the process can write no more, so the comparison sees all of its
    // standard error.
    EXPECT_EQ(agent.session->errorText(), "a chatty engine line\n");
}

TEST(AgentProcess, SigintWhileIdleEndsTheSession)
{
    Agent agent;
    // The answered ping proves that the agent is up and serving, so the signal does not arrive
    // while it is still starting.
    EXPECT_EQ(agent.call(pingRequest("1")), pingReply("1"));
    agent.session->interrupt();
    // The input is still open here, so the end of output comes from the signal and not from the
    // end of input.
    EXPECT_EQ(agent.session->readToEnd(), "");
    EXPECT_EQ(agent.session->wait(), 0);
    EXPECT_NE(agent.calls().find("disable\n"), std::string::npos);
}

TEST(AgentProcess, SigintDuringACallLetsItAnswerFirst)
{
    Agent agent;
    // The fake tool must be in place before the call that starts it.
    installFakeTvxGdb(agent.tools);
    agent.session->sendLine(runChildCall("3"));
    // Waiting for the child makes sure the call is running when the signal comes. Without a child
    // the rest would prove nothing, hence ASSERT.
    ASSERT_GT(waitForFakeChild(agent.tools), 0);
    agent.session->interrupt();
    // The release file is what lets the fake child finish. Written before the interrupt, it could
    // let the call end too early for this test.
    writeBelow(agent.tools, "release", "");
    // The result appears twice: as escaped JSON text in content, and as an object beside ok in
    // structuredContent.
    EXPECT_EQ(agent.next(),
        R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"{\"exitCode\":0,\"result\":\"released\"}"}],)"
        R"("structuredContent":{"ok":true,"result":{"exitCode":0,"result":"released"}},"isError":false}})");
    // The input stays open: the interrupt ends the session.
    EXPECT_EQ(agent.session->readToEnd(), "");
    EXPECT_EQ(agent.session->wait(), 0);
}

TEST(AgentProcess, TheRunningCallIsCancelledOutOfBand)
{
    Agent agent;
    installFakeTvxGdb(agent.tools);
    agent.session->sendLine(runChildCall("5"));
    const pid_t child = waitForFakeChild(agent.tools);
    ASSERT_GT(child, 0);
    agent.session->sendLine(cancellation("5"));
    // No release file is written in this test, so the child's end shows that the cancellation was
    // read while the call was still running.
    EXPECT_TRUE(waitForProcessGone(child));
    // Nothing was sent for the call: the next line is the answer to the next request.
    EXPECT_EQ(agent.call(pingRequest("6")), pingReply("6"));
    // A cancellation that comes before its call makes the call vanish.
    agent.session->sendLine(cancellation(R"("later")"));
    // The id matches the cancellation sent just before, quotes included. An answer to this call
    // would be read in place of the reply to 7.
    agent.session->sendLine(runChildCall(R"("later")"));
    EXPECT_EQ(agent.call(pingRequest("7")), pingReply("7"));
    agent.session->closeInput();
    EXPECT_EQ(agent.session->readToEnd(), "");
    EXPECT_EQ(agent.session->wait(), 0);
}

TEST(AgentProcess, StartFailures)
{
    const CliStage missing(CliStage::Engine::Missing, "tvx-agent-test");
    const CliStage noEntry(CliStage::Engine::NoEntry, "tvx-agent-test");
    const struct
    {
        // The rows hold references, so the two stages above must outlive the table.
        const CliStage& stage;
        CliProcess::Environment environment;
        // Only the start of this line is compared, since the loader's own error text follows it in
        // the first two rows. In the last two rows one message is both the first and the last
        // line.
        std::string firstLine;
        std::string lastLine;
    } cases[] = {
        {missing, {}, "LoadLibrary failed with error: ", "Unable to load: " + missing.directory() + "/libKxTorvexImpl.so"},
        {noEntry, {}, "Unable to obtain LOADER function handles. Error: ",
            "Unable to load: " + noEntry.directory() + "/libKxTorvexImpl.so"},
        {testBuildStage(), {{"TVX_FAKE_ENABLE", "-3"}}, "Unable to enable Torvex.", "Unable to enable Torvex."},
        {testBuildStage(), {{"TVX_FAKE_ACTIVATE", "-1"}}, "Unable to activate Flasher.", "Unable to activate Flasher."},
    };
    for (const auto& c : cases)
    {
        const CliResult result = runCli(c.stage.program(), {"mcp"}, c.environment);
        EXPECT_EQ(result.status, 1) << c.lastLine;
        EXPECT_EQ(result.out, "") << c.lastLine;
        EXPECT_EQ(result.err.rfind(c.firstLine, 0), 0u) << result.err;
        EXPECT_GE(result.err.size(), c.lastLine.size() + 1);
        // The extra 1 is for the line feed that ends the last line.
        EXPECT_EQ(result.err.substr(result.err.size() - c.lastLine.size() - 1), c.lastLine + "\n") << result.err;
    }
}

TEST(AgentProcess, SeededRandomLinesGetOneJsonLineOrNothing)
{
    // No fake tvx-gdb here: a line that turns into a test_run_child call fails at once instead of waiting.
    Agent agent;
    // Well-formed messages, some with answers and some without, to be damaged below. Among them
    // are an id that is an array and a cancellation of a call that was not made.
    const std::vector<std::string> bases = {
        pingRequest("1"),
        R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
        R"({"jsonrpc":"2.0","id":"t","method":"tools/list"})",
        R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"test_arguments","arguments":{"x":5,"s":"y"}}})",
        R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"test_throw"}})",
        cancellation("6"),
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
        R"({"jsonrpc":"2.0","id":[8],"method":"resources/read","params":{"uri":"torvex://section/1"}})",
        runChildCall("9"),
    };
    // The fixed seed gives the same lines on every run, so a failing round can be repeated.
    // Changing the order or number of picks changes all the lines after it.
    std::mt19937 random(2212);
    const auto pick = [&](std::size_t count) { return std::size_t(random() % count); };
    for (int round = 0; round < 300; ++round)
    {
        std::string line;
        // One round in four, on average, sends 0 to 99 random bytes. The others take a base
        // message and make 1 to 4 edits.
        if (pick(4) == 0)
        {
            for (std::size_t length = pick(100); length > 0; --length)
                line.push_back(char(random()));
        }
        else
        {
            line = bases[pick(bases.size())];
            // Erasing can empty the line, and pick(0) would divide by zero, so the edits stop
            // there.
            for (std::size_t edits = 1 + pick(4); edits > 0 && !line.empty(); --edits)
            {
                const std::size_t at = pick(line.size());
                switch (pick(4))
                {
                case 0:
                    line[at] = char(random());
                    break;
                case 1:
                    line.erase(at, 1);
                    break;
                case 2:
                    // The literal has 11 characters, so index 11 picks its terminating null: a
                    // zero byte is among the insertions too.
                    line.insert(at, 1, "{}[]\",:\\0e-"[pick(12)]);
                    break;
                default:
                    // Doubles a piece of up to 19 bytes in place, which can repeat keys, quotes or
                    // brackets. substr cuts the piece off at the end of the line.
                    line.insert(at, line.substr(at, pick(20)));
                    break;
                }
            }
        }
        // A line feed inside would make two lines of one, and two answers would then be right.
        for (char& c : line)
            if (c == '\n')
                c = ' ';
        // The round number makes each probe's id unique, so its reply marks where the answers to
        // this round's line end.
        const std::string probe = "\"probe-" + std::to_string(round) + "\"";
        agent.session->send(line + "\n" + pingRequest(probe) + "\n");
        int answers = 0;
        for (std::string reply = agent.next(); reply != pingReply(probe); reply = agent.next())
        {
            ++answers;
            // next() returns an empty line when the agent is gone, and that counts as an answer
            // too. The second one ends the test here, so the loop cannot run forever.
            ASSERT_LE(answers, 1) << "for the line " << ::testing::PrintToString(line);
        }
    }
    agent.session->closeInput();
    EXPECT_EQ(agent.session->readToEnd(), "");
    EXPECT_EQ(agent.session->wait(), 0);
}

TEST(AgentProcess, TheDeliverableRunsBesideTheRealEngine)
{
    // This program comes from the build directory and not from a stage, so the engine beside it is
    // the real one.
    Agent agent({}, std::string(TVX_BIN_DIR) + "/tvx-agent");
    const std::string initialized = agent.call(
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{}}})");
    EXPECT_EQ(initialized.rfind(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26",)", 0), 0u)
        << initialized;
    // The catalogue's tools of this build, in catalogue order.
    const std::string listed = agent.call(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
    std::vector<std::string> names;
    // The pattern is 9 characters long, so a name starts at at + 9 and runs to the next quote.
    // With at = 50 and the closing quote at 66, the length is 66 - 50 - 9 = 7, as for "version".
    for (std::size_t at = listed.find(R"({"name":")"); at != std::string::npos; at = listed.find(R"({"name":")", at + 1))
        names.push_back(listed.substr(at + 9, listed.find('"', at + 9) - at - 9));
    // Names and order must match exactly, so adding, dropping or moving a tool means changing this
    // list.
    EXPECT_EQ(names, (std::vector<std::string>{"version", "list_ports", "list_targets", "get_ccs_base_path",
                         "set_ccs_base_path", "adapter_maintenance", "verify_raz", "run_gdb_script", "symbol_address",
                         "symbol_list", "where", "backtrace", "mcu_status", "mcu_read_memory", "mcu_read_registers",
                         "mcu_halt", "mcu_resume", "mcu_reset", "mcu_step", "mcu_write_memory", "mcu_write_register",
                         "mcu_run_to", "gdb_session_start", "gdb_session_status", "gdb_session_stop", "seccfg_schema",
                         "seccfg_peripherals", "generate_seccfg", "verify_seccfg", "explain_seccfg", "capabilities",
                         "search_docs", "get_section", "list_sections",
                         "lookup_error_code", "lookup_command", "lookup_api_function"}))
        << listed;
    agent.session->closeInput();
    EXPECT_EQ(agent.session->readToEnd(), "");
    EXPECT_EQ(agent.session->wait(), 0);
}

} // namespace agent_test
