// Sessions of an open processor over loopback: the intrusive attach, several debuggers at once, and the
// clean-up when the last one leaves. The simulated target is touched by the test only while the
// processor's thread is known to be idle (between a reply and the next packet); a session ended after such a
// look is ended with leave(), so that the look happens-before the processor's clean-up.
#include "GdbCommandsFixture.h"

namespace gdb_commands_test
{
namespace
{

class Sessions : public GdbOpenCommandsTest
{
protected:
    void openOnSimulator(bool nonIntrusive = false)
    {
        sim = simulatedTarget(kWordChip);
        commands.setTargetMetadata(kSmallDescription, "", "target", "configuration", {0x7625}, 0);
        open(sim, true, nonIntrusive);
    }

    int haltedFor() const
    {
        int count = 0;
        for (const auto& line : seen)
            count += line == "Target halted for the new session (intrusive attach)." ? 1 : 0;
        return count;
    }

    boost::shared_ptr<EmuAdapter> sim;
};

TEST_F(Sessions, TheFirstSessionHaltsARunningTargetAndASecondHaltsNothing)
{
    openOnSimulator();
    ASSERT_TRUE(sim->run());
    auto first = connect();
    EXPECT_EQ(first->ask("qC"), "QC1");
    EXPECT_EQ(sim->getState(), EmuPort::StateHalted);
    ASSERT_TRUE(sim->run());
    auto second = connect();
    EXPECT_EQ(second->ask("qC"), "QC1");
    EXPECT_EQ(sim->getState(), EmuPort::StateRunning);
    EXPECT_EQ(commands.sessionCount(), 2u);
    EXPECT_EQ(first->ask("qMarker"), "");
    ASSERT_TRUE(waitForLogLine("Unknown command: qMarker"));
    EXPECT_EQ(haltedFor(), 1);
    ASSERT_TRUE(sim->halt());
}

TEST_F(Sessions, ANonIntrusiveServerLeavesTheTargetRunning)
{
    openOnSimulator(true);
    ASSERT_TRUE(sim->run());
    auto client = connect();
    EXPECT_EQ(client->ask("qC"), "QC1");
    EXPECT_EQ(sim->getState(), EmuPort::StateRunning);
    ASSERT_TRUE(sim->halt());
}

TEST_F(Sessions, TheLastDisconnectRestoresEveryTrapAndReleasesProbeBreakpoints)
{
    openOnSimulator();
    auto first = connect();
    auto second = connect();
    ASSERT_EQ(first->ask("M100,4:34127856"), "OK");
    ASSERT_EQ(first->ask("Z0,100,2"), "OK");
    ASSERT_EQ(second->ask("Z0,101,2"), "OK");
    ASSERT_EQ(second->ask("Z0,8000,2"), "OK");
    ASSERT_EQ(first->ask("Z1,200,2"), "OK");
    EXPECT_EQ(peek(*sim, 0x100), "7625");
    EXPECT_EQ(simInfo(*sim, "sim-hw-breakpoint-count"), "2");

    first->leave();
    ASSERT_TRUE(waitForLogLine("Disconnect (id="));
    // The disconnect has been handled once the remaining session's next packet is answered.
    EXPECT_EQ(second->ask("m100,4"), "34127856");
    EXPECT_EQ(peek(*sim, 0x101), "7625");

    second->leave();
    ASSERT_TRUE(waitForLogLine("Disconnect (id="));
    auto third = connect();
    EXPECT_EQ(third->ask("qC"), "QC1");
    EXPECT_EQ(peek(*sim, 0x100), "1234");
    EXPECT_EQ(peek(*sim, 0x101), "5678");
    EXPECT_EQ(simInfo(*sim, "sim-hw-breakpoint-count"), "0");
}

TEST_F(Sessions, AConnectionThatSendsNothingIsStillSeenComingAndGoing)
{
    const auto port = boost::make_shared<ScriptedEmuPort>();
    port->setStates({EmuPort::StateRunning});
    open(port, true);
    ASSERT_TRUE(waitForLogLine("Server ready on 127.0.0.1:"));
    {
        GdbRawClient silent(reservation.port());
        ASSERT_TRUE(silent.connected());
        silent.close();
    }
    ASSERT_TRUE(waitForLogLine("New connection (id="));
    const std::string id = seen.back().substr(std::string("New connection (id=").size());
    ASSERT_TRUE(waitForLogLine("Disconnect (id="));
    EXPECT_EQ(seen.back(), "Disconnect (id=" + id);
    EXPECT_TRUE(waitForSessions(0));
    // The open halted it once, the only session once more.
    EXPECT_EQ(port->countCalls("halt"), 2);
}

TEST_F(Sessions, CloseAfterTheLastDisconnectEndsServing)
{
    const auto port = boost::make_shared<ScriptedEmuPort>();
    open(port, true, true);
    auto client = connect();
    EXPECT_EQ(client->ask("qC"), "QC1");
    EXPECT_FALSE(commands.requestCloseAfterClientDisconnect());
    EXPECT_TRUE(commands.requestCloseAfterClientDisconnect());
    client->raw().close();
    commands.closeAfterClientDisconnect();
    EXPECT_FALSE(commands.isOpen());
    EXPECT_EQ(commands.sessionCount(), 0u);
}

TEST(SessionsOpen, RefusesABigEndianWordTargetAndAPortInUse)
{
    GdbServerCommands commands;
    EXPECT_FALSE(commands.open("127.0.0.1", 0, boost::make_shared<ScriptedEmuPort>(), true, false, false));
    EXPECT_EQ(commands.lastError(), "Only LE supported for 16-bit LAU.");
    EXPECT_FALSE(commands.isOpen());
    EXPECT_FALSE(commands.open("256.0.0.1", 1, boost::make_shared<ScriptedEmuPort>(), false, true, false));
    EXPECT_EQ(commands.lastError().rfind("Unable to start server on 256.0.0.1:1. ", 0), 0u) << commands.lastError();
}

} // namespace
} // namespace gdb_commands_test
