// How tvx-gdb-server ends: Ctrl-C in its phases, a second Ctrl-C, and --single after the last client.
#include "GdbRawClient.h"
#include "GdbServerStage.h"

#include <gtest/gtest.h>

#include <signal.h>

namespace gdb_server_interrupt_cases
{

using namespace gdb_server_program;

// The directory does not exist, so the simulator has to start without anything from it.
const std::string kBase = "--ccs-base-path=/nonexistent";

// The extra arguments follow the common ones in the order given, so a test puts its flags before
// the two positional texts.
std::vector<std::string> serverArguments(unsigned short port, std::vector<std::string> more)
{
    std::vector<std::string> arguments{kBase, "--server-port=" + std::to_string(port)};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
}

TEST(ServerInterrupt, RightAfterStartEndsWith130AndNoReadyRecordFollows)
{
    ServerProcess server(fullStage(), serverArguments(freePort(), {"Sim29_JTAG", "sim"}));
    // Sent without waiting for any output, so the signal may arrive before or after the server
    // listens. Both must end the same way.
    server.interrupt();
    const ServerRun run = server.finish();
    // 130 is 128 plus 2, the number of SIGINT, as shells report a program ended by Ctrl-C.
    EXPECT_EQ(run.status, 130) << run.err;
    // Either it ended before listening, or the record came first and nothing after it.
    EXPECT_TRUE(run.out.empty() || run.out.find('\n') == run.out.size() - 1) << run.out;
}

TEST(ServerInterrupt, WhileServingDrainsTheLogAndTellsOfTheHaltedTarget)
{
    const unsigned short port = freePort();
    ServerProcess server(fullStage(), serverArguments(port, {"Sim29_JTAG", "sim"}));
    ASSERT_TRUE(server.readyLine()) << server.errorText();
    ASSERT_TRUE(server.waitForError("GDB server started. Press Ctrl-C to abort.\n"));
    // A client's first packet leaves a line in the log; answered, it is there, and Ctrl-C follows at once:
    // the relay's last tick drains it.
    GdbRawClient client(port);
    ASSERT_TRUE(client.connected());
    client.send(gdbClientFrame("qC"));
    // The # closes the payload of the reply, so by then the server has handled the packet.
    ASSERT_TRUE(client.readThrough("#"));
    server.interrupt();
    const ServerRun run = server.finish();
    EXPECT_EQ(run.status, 130);
    // Gives an offset into the error text, so that two offsets can be compared for order.
    const auto at = [&](const std::string& text) { return run.err.find(text); };
    ASSERT_NE(at("Server ready on 127.0.0.1:" + std::to_string(port) + "\n"), std::string::npos) << run.err;
    EXPECT_NE(at("New connection (id="), std::string::npos) << run.err;
    // Has to hold before the order is compared: a missing text gives npos, the largest value, and
    // the comparison below would pass.
    ASSERT_NE(at("\nGDB server gracefully exiting...\n"), std::string::npos) << run.err;
    EXPECT_LT(at("GDB server started."), at("GDB server gracefully exiting..."));
    const std::string halted = "The target was halted at exit; the probe releases it, and it runs again.\n";
    // Keeps the subtraction below from wrapping when the text is shorter than the notice. The
    // notice must be the very last output.
    ASSERT_GE(run.err.size(), halted.size());
    EXPECT_EQ(run.err.substr(run.err.size() - halted.size()), halted) << run.err;
}

TEST(ServerInterrupt, NonIntrusiveLeavesARunningTargetWithoutTheHaltNotice)
{
    ServerProcess server(fullStage(), serverArguments(freePort(), {"--non-intrusive", "Sim29_JTAG", "sim"}));
    ASSERT_TRUE(server.readyLine()) << server.errorText();
    ASSERT_TRUE(server.waitForError("GDB server started."));
    server.interrupt();
    const ServerRun run = server.finish();
    EXPECT_EQ(run.status, 130);
    // Looks for the bare word anywhere in the error text, so the notice fails the test even if
    // reworded around it.
    EXPECT_EQ(run.err.find("halted"), std::string::npos) << run.err;
}

TEST(ServerInterrupt, SecondCtrlCEndsAt130)
{
    ServerProcess server(fullStage(), serverArguments(freePort(), {"Sim29_JTAG", "sim"}));
    ASSERT_TRUE(server.readyLine()) << server.errorText();
    // No wait between the two, so the second can arrive while the server is still ending from the
    // first.
    server.interrupt();
    server.interrupt();
    EXPECT_EQ(server.finish().status, 130);
}

TEST(ServerSingle, EndsWithZeroWhenTheClientLeaves)
{
    const unsigned short port = freePort();
    ServerProcess server(fullStage(), serverArguments(port, {"--single", "Sim29_JTAG", "sim"}));
    ASSERT_TRUE(server.readyLine()) << server.errorText();
    // A real gdb reads the program counter and detaches. No signal is sent, so its leaving is what
    // ends the server, with 0 and not 130.
    const GdbRun gdb = runGdb(port, {"p/x $pc", "detach"});
    ASSERT_EQ(gdb.status, 0) << gdb.err;
    const ServerRun run = server.finish();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("Disconnect (id="), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("The target was halted at exit;"), std::string::npos) << run.err;
}

TEST(ServerSingle, CtrlCWhileNoClientCameEndsWith130)
{
    ServerProcess server(fullStage(), serverArguments(freePort(), {"--single", "Sim29_JTAG", "sim"}));
    ASSERT_TRUE(server.readyLine()) << server.errorText();
    ASSERT_TRUE(server.waitForError("GDB server started."));
    // With --single the server ends by itself after a client has left; none came, so it is still
    // waiting and Ctrl-C must end it.
    server.interrupt();
    const ServerRun run = server.finish();
    EXPECT_EQ(run.status, 130) << run.err;
    EXPECT_NE(run.err.find("GDB server gracefully exiting..."), std::string::npos);
}

} // namespace gdb_server_interrupt_cases
