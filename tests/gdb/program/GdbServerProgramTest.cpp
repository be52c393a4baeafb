// tvx-gdb-server as a process: its exit statuses, the probe texts it takes, the ready record, help and
// version.
#include "GdbServerStage.h"

#include "image/JsonParse.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

namespace gdb_server_program_cases
{

using namespace gdb_server_program;

// One row of a start that must fail. The arguments follow the program path as given, so a row
// supplies its own --ccs-base-path or leaves it out on purpose.
struct StatusCase
{
    // Becomes the suffix of the test's name, so GoogleTest needs it unique in the table and made
    // of letters, digits or underscores.
    const char* name;
    std::vector<std::string> arguments;
    int status;
    std::string errorStart; // the error line begins with it
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// StatusCase. Without it a failing row is shown as raw bytes.
void PrintTo(const StatusCase& each, std::ostream* out)
{
    *out << each.name;
}

class ServerExitStatus : public ::testing::TestWithParam<StatusCase>
{
};

// Runs the server to its end for each row. A row that started a server after all would sit until
// finish's deadline, be killed, and show 137 (128 + SIGKILL's 9) instead of the expected status.
TEST_P(ServerExitStatus, OneErrorLineAndItsStatus)
{
    const auto& each = GetParam();
    const ServerRun run = runServer(fullStage(), each.arguments);
    EXPECT_EQ(run.status, each.status) << run.err;
    // The error line, after what a target script may print.
    const auto error = run.err.find("Error: ");
    // This has to be an ASSERT: with npos the substr below would throw std::out_of_range instead
    // of reporting the text.
    ASSERT_NE(error, std::string::npos) << run.err;
    // Compares just as many characters as the row gives. A row ending in a line break pins the
    // whole line; one without, such as "Error: unrecognised option", leaves the rest of the line
    // open.
    EXPECT_EQ(run.err.substr(error, each.errorStart.size()), each.errorStart) << run.err;
    // The first line break after the error must be the last character. For "Error: x\n" it is
    // found at 8 and the size is 9; text after the line, or no line break, fails.
    EXPECT_EQ(run.err.find('\n', error), run.err.size() - 1) << "one line, the last";
    EXPECT_EQ(run.out, "") << "no ready record after a failed start";
}

// The directory must not exist: the NoUscif row expects the error that names it. The simulator
// rows pass it too and get beyond it.
const std::string kBase = "--ccs-base-path=/nonexistent";

// The first three rows add one positional or base argument at a time, so each meets the next
// missing one. The numeric rows sit just outside the accepted ranges: 0 and 65536 for the port, 4
// for the core. Faults in arguments or target selection give 2, the lacking common/uscif directory
// gives 16.
INSTANTIATE_TEST_SUITE_P(
    Table, ServerExitStatus,
    ::testing::Values(
        StatusCase{"NoArguments", {}, 2, "Error: Please specify ccs-base-path.\n"},
        StatusCase{"NoTarget", {kBase}, 2, "Error: Please specify target.\n"},
        StatusCase{"NoEmuPort", {kBase, "Sim29_JTAG"}, 2, "Error: Please specify emu-port.\n"},
        StatusCase{"UnknownOption", {kBase, "--bogus", "Sim29_JTAG", "sim"}, 2, "Error: unrecognised option"},
        StatusCase{"PortZero", {kBase, "--server-port=0", "Sim29_JTAG", "sim"}, 2,
                   "Error: Invalid server port; expecting 1 to 65535.\n"},
        StatusCase{"Port65536", {kBase, "--server-port=65536", "Sim29_JTAG", "sim"}, 2,
                   "Error: Invalid server port; expecting 1 to 65535.\n"},
        StatusCase{"CoreFour", {kBase, "--core=4", "Sim29_JTAG", "sim"}, 2,
                   "Error: Invalid core; expecting 1, 2 or 3.\n"},
        StatusCase{"CoreWithPortOptions", {kBase, "--core=2", "Sim29_JTAG", "xds110:{\"ap\":1}"}, 2,
                   "Error: Pass --core or a port option object, not both; each selects what the server attaches "
                   "to.\n"},
        StatusCase{"CoreWithoutScript", {kBase, "--core=1", "Sim29_JTAG", "sim"}, 2,
                   "Error: This target has no target script, so it offers no core or access-port selection; omit "
                   "'core' and 'ap'.\n"},
        StatusCase{"ScriptRefusesCore", {kBase, "--core=3", "Cores_JTAG", "sim"}, 2,
                   "Error: Unable to select core 3. setParameter failed: core 3 is held in reset."},
        StatusCase{"ApThatScriptDoesNotReport", {kBase, "Cores_JTAG", "sim:{\"ap\":2}"}, 2,
                   "Error: This target has no selectable 'ap'; its target script reports none."},
        StatusCase{"NoUscif", {kBase, "Sim29_JTAG", "xds110"}, 16,
                   "Error: The EmuPack path '/nonexistent' holds no common/uscif directory.\n"}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

// Names are matched with their case: "sim29_jtag" is refused although Sim29_JTAG is in the list
// that the error prints.
TEST(ServerTargets, UnknownHiddenOrOtherCasedTargetsListTheJtagOnes)
{
    // Standard error is compared whole below, so a JTAG target added to the test definitions, or
    // another order of the list, needs a change here.
    const std::string expected = "Available JTAG targets:\n  Cores_JTAG\n  Sim28_JTAG\n  Sim29_JTAG\n";
    // The list holds character pointers; declaring the loop variable as std::string is what lets
    // the expected message be joined with +.
    for (const std::string target : {"Nope_JTAG", "sim29_jtag", "Board_serial"})
    {
        const ServerRun run = runServer(fullStage(), {kBase, target, "sim"});
        EXPECT_EQ(run.status, 2) << target;
        EXPECT_EQ(run.err, "Error: Unable to retrieve target definition for '" + target + "'.\n" + expected) << target;
        EXPECT_EQ(run.out, "");
    }
}

// The first and last runs pass the same arguments and differ only in the stage: 5 where the
// plug-in is present but cannot connect, 16 where it is absent.
TEST(ServerPlugins, ConnectFailureAndMissingPlugins)
{
    // The stand-in's adapter never connects: a probe that is not there.
    const std::string base = fullStage().makeDirectory("emupack");
    // Without this directory the run would end with 16, as in the NoUscif row, before it tried the
    // adapter.
    std::filesystem::create_directories(base + "/common/uscif");
    ServerRun run = runServer(fullStage(), {"--ccs-base-path=" + base, "Sim29_JTAG", "xds110"});
    EXPECT_EQ(run.status, 5) << run.err;
    // rfind with position 0 matches only at the start, so nothing may be printed ahead of this
    // error.
    EXPECT_EQ(run.err.rfind("Error: Unable to open adapter: ", 0), 0u) << run.err;

    // Neither emulator plug-in is copied; the program, the cjson module and the target definitions
    // are still there.
    GdbServerStage bare(GdbServerStage::Parts{false, false});
    run = runServer(bare, {kBase, "Sim29_JTAG", "sim"});
    EXPECT_EQ(run.status, 16) << run.err;
    // After the plug-in loader's own line.
    const std::string last = "Error: The emulator plugin could not be loaded. Check the installation and the EmuPack path.\n";
    // The min keeps the start from wrapping below zero when the output is shorter than the
    // expected line: empty output gives substr(0) and a plain mismatch, not an exception.
    EXPECT_EQ(run.err.substr(run.err.size() - std::min(run.err.size(), last.size())), last) << run.err;
    // Uses the base that has common/uscif, since a lacking directory gives 16 as well and would
    // hide what is tested.
    run = runServer(bare, {"--ccs-base-path=" + base, "Sim29_JTAG", "xds110"});
    EXPECT_EQ(run.status, 16) << run.err;
}

// The test itself occupies a port with a listening socket, then asks the server for that same
// port.
TEST(ServerPort, PortInUseGives17)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The port in the address is still 0, so the system picks a free one; getsockname reads back
    // which.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string port = std::to_string(ntohs(address.sin_port));
    // The socket has to stay open until this returns, or the server would find the port free and
    // start.
    const ServerRun run = runServer(fullStage(), {kBase, "--server-port=" + port, "Sim29_JTAG", "sim"});
    ::close(fd);
    EXPECT_EQ(run.status, 17) << run.err;
    // Stops after the full stop and space, so whatever reason follows is not pinned.
    EXPECT_NE(run.err.find("Error: Unable to start server on 127.0.0.1:" + port + ". "), std::string::npos)
        << run.err;
    EXPECT_EQ(run.out, "");
}

// Neither run names a base path, target or port, yet both give 0: these options are answered
// before the checks that make NoArguments fail with 2.
TEST(ServerHelp, HelpWinsOverVersionAndListsTheExitStatuses)
{
    ServerRun run = runServer(fullStage(), {"--help", "--version"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.rfind("tvx-gdb-server v2.5.1-1", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("tvx-gdb-server --ccs-base-path=<ccs-base-path> [options] <target> <emu-port>\noptions:\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("  --server-port arg (=3334)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Exit status\n  0   the server ran and shut down cleanly\n"), std::string::npos);
    EXPECT_NE(run.out.find("\n  17  the server port is already in use\n  130 interrupted (Ctrl-C)\n"),
              std::string::npos);
    EXPECT_EQ(run.err, "");

    run = runServer(fullStage(), {"--version"});
    EXPECT_EQ(run.status, 0);
    // Compared whole, as the bare version without the program name that heads the help.
    EXPECT_EQ(run.out, "2.5.1-1\n");
}

// A started server: its ready record, alone on standard output, and Ctrl-C's status.
struct StartCase
{
    const char* name;
    std::vector<std::string> arguments; // after the port
    std::string record;                 // with %PORT% for the port
    std::string errorHas;               // a text standard error holds before the ready record
};

void PrintTo(const StartCase& each, std::ostream* out)
{
    *out << each.name;
}

class ServerStart : public ::testing::TestWithParam<StartCase>
{
};

// Starts a server, checks its record, waits until it reports that it runs, then interrupts it and
// checks the complete output.
TEST_P(ServerStart, ReadyRecordIsTheOnlyLineOnStandardOutput)
{
    const auto& each = GetParam();
    const unsigned short port = freePort();
    std::vector<std::string> arguments{kBase, "--server-port=" + std::to_string(port)};
    arguments.insert(arguments.end(), each.arguments.begin(), each.arguments.end());
    ServerProcess server(fullStage(), arguments);
    const auto ready = server.readyLine();
    ASSERT_TRUE(ready) << server.errorText();
    std::string expected = each.record;
    // The 6 is the length of "%PORT%". With port 40001 the record reads "port":40001. Each record
    // needs the placeholder, because replace throws when find returns npos.
    expected.replace(expected.find("%PORT%"), 6, std::to_string(port));
    EXPECT_EQ(*ready, expected);
    rapidjson::Document document;
    // The comparison above shows only that the text is as written in the table; this shows that it
    // is a JSON object, nested quotes of a port option included.
    EXPECT_TRUE(parseJsonObject(document, *ready));
    ASSERT_TRUE(server.waitForError("GDB server started. Press Ctrl-C to abort.\n"));
    if (!each.errorHas.empty())
    {
        EXPECT_NE(server.errorText().find(each.errorHas), std::string::npos) << server.errorText();
    }
    server.interrupt();
    const ServerRun run = server.finish();
    // 130 is 128 + SIGINT's 2, the status that the help lists for Ctrl-C.
    EXPECT_EQ(run.status, 130) << run.err;
    // Nothing may follow the record, so the text of a printing target script must not land on
    // standard output either.
    EXPECT_EQ(run.out, expected + "\n");
}

// The records show that emu_port repeats the argument as typed ("SiM" stays so), that "core"
// appears for --core but not for a core inside the port option, and that lau_size is 2 for
// Sim28_JTAG and 1 for the others.
INSTANTIATE_TEST_SUITE_P(
    Table, ServerStart,
    ::testing::Values(
        StartCase{"Sim29",
                  {"Sim29_JTAG", "sim"},
                  R"({"v":1,"event":"ready","tool":"tvx-gdb-server 2.5.1-1","port":%PORT%,"target":"Sim29_JTAG",)"
                  R"("emu_port":"sim","non_intrusive":false,"lau_size":1})",
                  "Target halted on attach; pass --non-intrusive to observe a running target.\n"},
        StartCase{"SimInCapitalsNonIntrusive",
                  {"--non-intrusive", "Sim29_JTAG", "SiM"},
                  R"({"v":1,"event":"ready","tool":"tvx-gdb-server 2.5.1-1","port":%PORT%,"target":"Sim29_JTAG",)"
                  R"("emu_port":"SiM","non_intrusive":true,"lau_size":1})",
                  ""},
        StartCase{"WordChipWithoutDescription",
                  {"Sim28_JTAG", "sim"},
                  R"({"v":1,"event":"ready","tool":"tvx-gdb-server 2.5.1-1","port":%PORT%,"target":"Sim28_JTAG",)"
                  R"("emu_port":"sim","non_intrusive":false,"lau_size":2})",
                  "/targets/gdb/c28xx.xml.\n"},
        StartCase{"CoreTwoWithAPrintingScript",
                  {"--core=2", "Cores_JTAG", "sim"},
                  R"({"v":1,"event":"ready","tool":"tvx-gdb-server 2.5.1-1","port":%PORT%,"target":"Cores_JTAG",)"
                  R"("emu_port":"sim","non_intrusive":false,"core":2,"lau_size":1})",
                  "core script loaded"},
        StartCase{"CoreAsPortOption",
                  {"Cores_JTAG", "sim:{\"core\":1}"},
                  R"({"v":1,"event":"ready","tool":"tvx-gdb-server 2.5.1-1","port":%PORT%,"target":"Cores_JTAG",)"
                  R"("emu_port":"sim:{\"core\":1}","non_intrusive":false,"lau_size":1})",
                  ""}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

// The stage holds c29xx.xml but no c28xx.xml, so Sim28_JTAG starts without a description and must
// say so once, first of all.
TEST(ServerDescription, MissingOneIsOneLineOnStandardError)
{
    const unsigned short port = freePort();
    ServerProcess server(fullStage(), {kBase, "--server-port=" + std::to_string(port), "Sim28_JTAG", "sim"});
    ASSERT_TRUE(server.readyLine()) << server.errorText();
    ASSERT_TRUE(server.waitForError("GDB server started."));
    const std::string line =
        "No GDB target description at " + fullStage().directory() + "/targets/gdb/c28xx.xml.\n";
    const std::string err = server.errorText();
    EXPECT_EQ(err.rfind(line, 0), 0u) << err;
    // Searches behind the first line, so only a repeated message is found.
    EXPECT_EQ(err.find("No GDB target description", line.size()), std::string::npos);
    server.interrupt();
    EXPECT_EQ(server.finish().status, 130);
}

} // namespace gdb_server_program_cases
