// Monitor commands: the splitting into words, each command's console text and outcome over loopback (the
// console output travels ahead of the reply), the status reports, and random commands.
#include "GdbCommandsFixture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <random>

namespace gdb_commands_test
{
namespace
{

const char* const kBadEscape =
    "Malformed command: a backslash escapes only '\\', '\"' or 'n'; write '\\\\' for a backslash.\n";

TEST(MonitorWords, SplitAsTheCommandsExpect)
{
    using Words = std::vector<std::string>;
    const struct
    {
        const char* text;
        bool valid;
        // Blanks separate words and runs of them collapse, except inside quotes. An empty quoted
        // word vanishes, and a quote left open reaches to the end of the text. An unknown escape,
        // or a backslash with nothing after it, makes the whole command invalid.
        Words words;
    } cases[] = {
        {R"(set name "a b")", true, {"set", "name", "a b"}},
        {R"(set name a\ b)", true, {"set", "name", "a b"}},
        {R"(set name a\nb)", true, {"set", "name", "a\nb"}},
        {R"(say \"q\" a\\b)", true, {"say", "\"q\"", "a\\b"}},
        {"  status   now  ", true, {"status", "now"}},
        {R"(set "" x)", true, {"set", "x"}},
        {R"(set "open quote  here)", true, {"set", "open quote  here"}},
        {R"(set a\x)", false, {}},
        {R"(set a\)", false, {}},
        {"", true, {}},
    };
    for (const auto& row : cases)
    {
        // The old content shows that the call replaces the list: a refused command must leave it
        // empty, without the words read before the bad escape.
        Words words{"stale"};
        EXPECT_EQ(GdbServerCommands::tokenizeRemoteCommandString(row.text, words), row.valid) << row.text;
        EXPECT_EQ(words, row.words) << row.text;
    }
}

// Talks to the commands through a real client connection. A test calls one of the two open
// functions first, since `client` is null until then: the scripted probe allows states and
// failures to be set one by one, while the simulator behaves as a whole chip.
class Monitor : public GdbOpenCommandsTest
{
protected:
    void openOnScriptedProbe()
    {
        port->setHardwareBreakpoints(2);
        commands.setTargetMetadata(kSmallDescription, "", "target", "configuration", {0x7625}, 0);
        open(port, true, true);
        client = connect();
    }

    void openOnSimulator()
    {
        sim = simulatedTarget(kWordChip);
        commands.setTargetMetadata(kSmallDescription, "", "target", "configuration", {0x7625}, 0);
        open(sim, true);
        client = connect();
    }

    // Compares the console text and the final reply separately, both exactly, so a message on the
    // wrong channel or a changed line end fails.
    void expectAnswer(const std::string& command, const std::string& console, const std::string& reply)
    {
        const auto answer = client->monitor(command);
        EXPECT_EQ(answer.console, console) << command;
        EXPECT_EQ(answer.reply, reply) << command;
    }

    boost::shared_ptr<ScriptedEmuPort> port = boost::make_shared<ScriptedEmuPort>();
    boost::shared_ptr<EmuAdapter> sim;
    std::unique_ptr<GdbClientSession> client;
};

TEST_F(Monitor, LongConsoleTextTravelsInPiecesOf503Bytes)
{
    openOnScriptedProbe();
    const std::string text(1200, 'x');
    port->setInfo("long", text);
    const auto answer = client->monitor("get long");
    // 1200 bytes split into 503 + 503 + 194. Each console packet is an "O" followed by two digits
    // per byte, so a full one is 1007 characters long.
    EXPECT_EQ(answer.pieces, (std::vector<std::size_t>{503, 503, 194}));
    EXPECT_EQ(answer.console, text);
    EXPECT_EQ(answer.reply, "OK");
}

TEST_F(Monitor, BadCommandsGetTheirTextsAndE01)
{
    openOnScriptedProbe();
    // Whole packets are given, because the malformed hex could not be produced by encoding a
    // command. Three stages can refuse: the hex decoding, the splitting into words, and the
    // command itself. Blanks alone and no argument at all both count as empty, and command names
    // are case-sensitive.
    const struct
    {
        std::string packet;
        std::string console;
    } cases[] = {
        {"qRcmd,abc", "Malformed command: the qRcmd argument is not pairs of hex digits.\n"},
        {"qRcmd,zz", "Malformed command: the qRcmd argument is not pairs of hex digits.\n"},
        {"qRcmd," + hexOf("get a\\x"), kBadEscape},
        {"qRcmd," + hexOf("   "), "Empty command.\n"},
        {"qRcmd,", "Empty command.\n"},
        {"qRcmd," + hexOf("frob now"), "Unknown command: frob\n"},
        {"qRcmd," + hexOf("Status"), "Unknown command: Status\n"},
        {"qRcmd," + hexOf("set core"), "Incomplete command."},
        {"qRcmd," + hexOf("get"), "Incomplete command."},
        {"qRcmd," + hexOf("get nothing"), "No such info."},
    };
    for (const auto& row : cases)
    {
        const auto answer = client->monitorRaw(row.packet);
        EXPECT_EQ(answer.console, row.console) << row.packet;
        EXPECT_EQ(answer.reply, "E01") << row.packet;
    }
}

TEST_F(Monitor, SetCoreNeedsACoreTheScriptReports)
{
    openOnScriptedProbe();
    // This breakpoint shows whether a change of core clears the old one's breakpoints.
    ASSERT_EQ(client->ask("Z1,400,2"), "OK");
    expectAnswer("set core 2", "This target has no selectable 'core'; its target script reports none.", "E01");
    // A refused change must cost the client nothing: the breakpoint stays, and the probe is not
    // asked to set anything.
    EXPECT_EQ(port->breakpoints(), (std::set<std::uint32_t>{0x400}));
    EXPECT_EQ(port->countCalls("setParameter"), 0);

    // A selectable core: the breakpoints of the old one go first.
    port->setInfo("core", "1");
    expectAnswer("set core 2", "", "OK");
    EXPECT_TRUE(port->breakpoints().empty());
    EXPECT_EQ(port->countCalls("setParameter core 2"), 1);

    // An empty reason falls back to the general "Set failed."; when the port gives a reason, as
    // below, it is shown instead.
    port->failOperation("setParameter", "");
    expectAnswer("set speed fast extra", "Set failed.", "E01");
    port->failOperation("setParameter", "Speed must be a number.");
    expectAnswer("set speed fast", "Speed must be a number.", "E01");
}

TEST_F(Monitor, RunControlCommandsOnTheScriptedProbe)
{
    openOnScriptedProbe();
    // Resuming a running target is answered with OK and a note, without a second run call to the
    // probe.
    port->setStates({EmuPort::StateRunning});
    expectAnswer("resume", "The target is already running.", "OK");
    EXPECT_EQ(port->countCalls("run"), 0);
    port->setStates({EmuPort::StateHalted});
    expectAnswer("run", "Target resumed.", "OK");
    // The first answer is halted and a later one is the error. A single look would have reported
    // "Target resumed." as above, so the command has to ask for the state again.
    port->setStates({EmuPort::StateHalted, EmuPort::StateError});
    expectAnswer("resume", "The target is in an error state; a reset recovers it.", "E01");
    port->setStates({EmuPort::StateError});
    expectAnswer("halt", "The target is in an error state; a reset recovers it.", "E01");
    port->failOperation("run", "The CPU is held in reset.");
    port->setStates({EmuPort::StateHalted});
    expectAnswer("resume", "Resume failed: The CPU is held in reset.", "E01");
    port->failOperation("runFree", "No free run here.");
    expectAnswer("run-free", "Run-free command failed: No free run here.", "E01");
    // With the PC unreadable, the commands cannot tell whether the target stands on the trap set
    // below, so they refuse to run. The scripted failures of run and runFree are still in place,
    // yet neither is reported: the step over the breakpoint comes first.
    port->failOperation("readRegister", "The probe did not answer.");
    ASSERT_EQ(client->ask("Z0,100,2"), "OK");
    expectAnswer("run-free", "Unable to step over the breakpoint at the PC.", "E01");
    expectAnswer("run", "Unable to step over the breakpoint at the PC.", "E01");
}

TEST_F(Monitor, CommandsOnTheSimulatorAndItsInjectedFailures)
{
    openOnSimulator();
    expectAnswer("halt", "Target halted.", "OK");
    expectAnswer("run-free", "Target free running.", "OK");
    // Asks the simulator itself, so the free run is confirmed by the target's state and not just
    // by the message.
    expectAnswer("get sim-state", "free-running", "OK");
    expectAnswer("reset", "Target reset.", "OK");
    // One setting takes several operations, separated by a comma. The console shows the text that
    // the port returned for it.
    expectAnswer("set sim-fail halt,reset", "sim-fail halt,reset", "OK");
    expectAnswer("halt", "Failed to halt target: Simulated halt failure.", "E01");
    expectAnswer("reset", "Failed to reset target: Simulated reset failure.", "E01");
}

TEST_F(Monitor, StatusAfterABreakpointStopHasFiveLines)
{
    openOnSimulator();
    ASSERT_EQ(client->ask("Z1,100,2"), "OK");
    // Signal 5 is the trap signal that GDB expects for a breakpoint stop.
    ASSERT_EQ(client->ask("c"), "T05thread:00000001;");
    // The "Stop" line appears just while a stop is there to report; after the resume below the
    // same report has four lines.
    expectAnswer("status",
                 "Target: Halted (Breakpoint)\nActive sessions: 1\nMode: Intrusive\nCurrent thread: 1\n"
                 "Stop: breakpoint\n",
                 "OK");
    ASSERT_EQ(client->ask("z1,100,2"), "OK");
    expectAnswer("resume", "Target resumed.", "OK");
    expectAnswer("status", "Target: Running\nActive sessions: 1\nMode: Intrusive\nCurrent thread: 1\n", "OK");
}

// What python3's json module makes of the documents (each one line): each again, written compactly with its
// members in their order. One run for many documents: python3 starts slowly on a loaded machine.
std::string throughPython(const std::vector<std::string>& documents)
{
    // A writable array is needed because mkstemp() replaces the X's with the name it has picked.
    // The descriptor is closed at once and the file is reopened by that name.
    char path[] = "/tmp/tvx-gdb-status-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    ::close(fd);
    {
        std::ofstream file(path, std::ios::binary);
        for (const auto& document : documents)
            file << document;
    }
    // Parsing and writing again without blanks gives back the same bytes only if the document was
    // valid and already compact. Python keeps the members in order, and print() ends each with a
    // newline, so every document must be one line with its own line end.
    const std::string command = std::string("python3 -c 'import json,sys\n") +
                                "for line in open(sys.argv[1]): print(json.dumps(json.loads(line), "
                                "separators=(\",\",\":\")))' " +
                                path;
    std::string output;
    // If the pipe cannot be opened the output stays empty, and the caller's comparison fails.
    if (FILE* pipe = popen(command.c_str(), "r"))
    {
        char buffer[4096];
        while (const std::size_t got = fread(buffer, 1, sizeof buffer, pipe))
            output.append(buffer, got);
        // Invalid JSON makes python3 stop with an exception and a status other than zero, which is
        // caught here.
        EXPECT_EQ(pclose(pipe), 0);
    }
    std::remove(path);
    return output;
}

class StatusDocument : public GdbCommandsTest
{
protected:
    StatusDocument() { describe(kSmallDescription, "", {0x7625}); }
};

// The start that the documents below share. It breaks off after a comma, so a test can append the
// members that vary. The register count and the software breakpoints follow from the description
// and trap given at setup.
const std::string kStatusHead =
    R"({"report":"tvx-gdb-status","report_version":1,"state":"halted","sessions":1,"non_intrusive":true,)"
    R"("thread":1,"breakpoints":0,"target":"target","configuration":"configuration","target_description":true,)"
    R"("memory_map":false,"registers":3,"software_breakpoints":true,)";
const std::string kNoWatchpoints = R"("watchpoint_kinds":[],"watchpoint_comparators":{},"watchpoints_used":0)";
// Ends in a comma, unlike the text above, because the watchpoint counts always follow it in these
// cases. An access watchpoint costs two comparators, matching the costs set on the port below.
const std::string kAllKinds = R"("watchpoint_kinds":["write","read","access"],)"
                              R"("watchpoint_comparators":{"write":1,"read":1,"access":2},)";

TEST_F(StatusDocument, MembersAndFreeCountsFollowThePortsAnswers)
{
    // A count of -1 means the port reports none: support is then still claimed, but total and free
    // are left out unless a number is configured. With two configured and one used, one is free. A
    // count of 0 means no support. An empty access port name leaves out its member.
    const struct
    {
        const char* name;
        int portBreakpoints;
        int configured;
        int comparators;
        bool shared;
        int overflow;
        std::vector<std::string> packets;
        // With two shared comparators, one breakpoint and one write watchpoint leave 2 - 1 - 1 = 0
        // for either use. In the overflow case the total is 2 + 4 = 6. Three breakpoints fill both
        // places of their own and take one comparator, the watchpoint takes another, so 4 - 2 = 2
        // remain. That is also the number of breakpoints still free, not 6 - 3.
        std::string members;
        std::map<std::string, std::string> info = {};
    } cases[] = {
        {"two from the port, no comparators", 2, 0, 0, false, -1, {},
         R"("hardware_breakpoints_supported":true,"hardware_breakpoints_used":0,"hardware_breakpoints":2,)"
         R"("hardware_breakpoints_free":2,)" + kNoWatchpoints},
        {"uncounted, none configured", -1, 0, 0, false, -1, {},
         R"("hardware_breakpoints_supported":true,"hardware_breakpoints_used":0,)" + kNoWatchpoints},
        {"uncounted, two configured", -1, 2, 0, false, -1, {"Z1,10,2"},
         R"("hardware_breakpoints_supported":true,"hardware_breakpoints_used":1,"hardware_breakpoints":2,)"
         R"("hardware_breakpoints_free":1,)" + kNoWatchpoints},
        {"none", 0, 0, 0, false, -1, {},
         R"("hardware_breakpoints_supported":false,"hardware_breakpoints_used":0,)" + kNoWatchpoints},
        {"shared comparators", 2, 0, 2, true, -1, {"Z1,10,2", "Z2,20,2"},
         R"("hardware_breakpoints_supported":true,"hardware_breakpoints_used":1,"hardware_breakpoints":2,)"
         R"("hardware_breakpoints_free":0,)" + kAllKinds +
             R"("watchpoints_used":1,"watchpoint_comparators_total":2,"watchpoint_comparators_free":0,)"
             R"("watchpoint_comparators_shared":true)"},
        {"a pool of 4 holding an overflow breakpoint", 2, 0, 4, false, 1, {"Z1,10,2", "Z1,12,2", "Z1,14,2", "Z2,20,2"},
         R"("hardware_breakpoints_supported":true,"hardware_breakpoints_used":3,"hardware_breakpoints":6,)"
         R"("hardware_breakpoints_free":2,)" + kAllKinds +
             R"("watchpoints_used":1,"watchpoint_comparators_total":4,"watchpoint_comparators_free":2,)"
             R"("watchpoint_comparators_shared":false)"},
        {"a core and no access port", 2, 0, 0, false, -1, {},
         R"("hardware_breakpoints_supported":true,"hardware_breakpoints_used":0,"hardware_breakpoints":2,)"
         R"("hardware_breakpoints_free":2,)" + kNoWatchpoints + R"(,"core":"2")",
         {{"core", "2"}, {"ap", ""}}},
        {"a core and an access port", 0, 0, 0, false, -1, {},
         R"("hardware_breakpoints_supported":false,"hardware_breakpoints_used":0,)" + kNoWatchpoints +
             R"(,"core":"2","ap":"cs_dap_0")",
         {{"core", "2"}, {"ap", "cs_dap_0"}}},
    };
    std::vector<std::string> documents;
    for (const auto& row : cases)
    {
        // A new port for each case, so that no count, cost or info value carries over from the one
        // before.
        port = boost::make_shared<ScriptedEmuPort>();
        port->setHardwareBreakpoints(row.portBreakpoints);
        port->setWatchpointComparators(row.comparators, row.shared);
        port->setOverflowBreakpoints(row.overflow);
        for (const auto& [key, value] : row.info)
            port->setInfo(key, value);
        // Costs are set just where comparators exist; the other cases expect an empty list of
        // kinds.
        if (row.comparators > 0)
        {
            port->setWatchpointCost(EmuPort::WriteWatch, 1);
            port->setWatchpointCost(EmuPort::ReadWatch, 1);
            port->setWatchpointCost(EmuPort::AccessWatch, 2);
        }
        commands.setTargetMetadata(kSmallDescription, "", "target", "configuration", {0x7625}, row.configured);
        attach(true);
        for (const auto& packet : row.packets)
            ASSERT_EQ(ask(packet), "OK") << row.name << ": " << packet;
        // Taken after the packets, so that the used and free counts include the breakpoints and
        // watchpoints they placed.
        const std::string document = commands.getStatusJson();
        EXPECT_EQ(document, kStatusHead + row.members + "}\n") << row.name;
        documents.push_back(document);
        // Each case leaves with its breakpoints, as a last session would.
        ask("", "s1");
        ask("qC");
    }
    std::string all;
    for (const auto& document : documents)
        all += document;
    // Equality with the joined text checks all documents in one run of python3.
    EXPECT_EQ(throughPython(documents), all);
}

TEST_F(StatusDocument, AWatchpointStopShowsAsHaltedWithItsDetails)
{
    port->setWatchpointCost(EmuPort::ReadWatch, 1);
    ASSERT_EQ(ask("Z3,3f00,2"), "OK");
    port->setStates({EmuPort::StateBreakpoint});
    // The hit is given in hexadecimal and the document shows decimal numbers: 0x3f00 is 16128 and
    // 0x8123 is 33059.
    port->setWatchpointHit(EmuPort::ReadWatch, 0x3f00, 0x8123, true);
    const std::string document = commands.getStatusJson();
    // Searching backwards from position 0 can match only at the very start, so this tests for the
    // prefix.
    EXPECT_EQ(document.rfind(kStatusHead, 0), 0u) << document;
    // The closing brace is part of the searched text, which pins these members to the end of the
    // document.
    EXPECT_NE(document.find(R"("watchpoints_used":1,"stop_reason":"watchpoint","watch_kind":"read",)"
                            R"("watch_address":16128,"watch_pc":33059})"),
              std::string::npos)
        << document;
    // The stop reply tells of the same hit in GDB's form, "rwatch" with a hexadecimal address, so
    // asking for the status has not used it up.
    EXPECT_EQ(ask("?"), "T05rwatch:3f00;thread:00000001;");
}

TEST_F(StatusDocument, RandomMonitorCommandsAlwaysGetAReply)
{
    // Without a reported core, each "set core" would be refused early and the path behind it would
    // stay untried.
    port->setInfo("core", "1");
    // Mixes real commands with quotes, good and bad escapes and bare blanks, so that words are
    // joined, left open or refused by the splitter.
    const char* const vocabulary[] = {"status", "status-json", "reset", "halt", "resume", "run", "run-free",
                                      "set", "get", "core", "ap", "\"", "\\", "\\n", "\\x", " ", "  ", "2"};
    // The fixed seed repeats the same commands on each run, so a failure can be reproduced.
    std::mt19937 random(94);
    for (int i = 0; i < 2000; ++i)
    {
        std::string command;
        const int words = static_cast<int>(random() % 5);
        for (int w = 0; w < words; ++w)
        {
            // About one word in four is a single random byte, which may also be a zero, a control
            // character or a quote.
            command += random() % 4 == 0 ? std::string(1, static_cast<char>(random() % 256))
                                         : vocabulary[random() % std::size(vocabulary)];
            command += ' ';
        }
        std::string packet = "qRcmd," + hexOf(command);
        // About one packet in eight gets a raw byte among its hex digits. The position runs from
        // 6, just after "qRcmd,", up to the end of the packet, so the prefix stays intact and an
        // empty command works too.
        if (random() % 8 == 0)
            packet.insert(6 + random() % (packet.size() - 5), 1, static_cast<char>(random() % 256));
        const std::string reply = ask(packet);
        // Whatever the input, the reply has to be one of these two. An empty one would tell GDB
        // that monitor commands are not supported.
        ASSERT_TRUE(reply == "OK" || reply == "E01") << packet << " -> " << reply;
    }
    log();
}

} // namespace
} // namespace gdb_commands_test
