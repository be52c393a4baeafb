// Run control: continue with its stop replies, the debugger's interrupt, single step and the step off a
// trap, on the simulated target and on the scripted probe, with one and with several debuggers. While a
// continue is pending the processor's thread polls the port, so the simulated target is then reached only
// through monitor commands; the scripted probe guards itself.
#include "GdbCommandsFixture.h"

#include <algorithm>
#include <utility>

namespace gdb_commands_test
{
namespace
{

using namespace std::chrono_literals;

const std::string kStopped = "T05thread:00000001;";
const std::string kInterrupted = "T02thread:00000001;";

class RunControl : public GdbOpenCommandsTest
{
protected:
    void openOnSimulator()
    {
        sim = simulatedTarget(kWordChip);
        commands.setTargetMetadata(kSmallDescription, "", "target", "configuration", {0x7625}, 0);
        open(sim, true);
    }

    // A scripted probe that runs once told to and stays running until the test stops it.
    void openOnScriptedProbe()
    {
        port->setStates({EmuPort::StateHalted});
        commands.setTargetMetadata(kSmallDescription, "", "target", "configuration", {0x7625}, 0);
        open(port, true, true);
    }

    // Sends the continue and waits until the probe was set running.
    void continueRunning(GdbClientSession& client, const std::string& packet = "c")
    {
        const int runs = port->countCalls("run");
        port->setStates({EmuPort::StateHalted, EmuPort::StateRunning});
        client.send(packet);
        ASSERT_TRUE(eventually([&] { return port->countCalls("run") > runs; })) << packet;
    }

    // State reads of the probe during about `window`, and the most that a 100 ms pace allows in the time
    // that really passed (plus the reads in flight at either end).
    std::pair<int, int> readsDuring(std::chrono::milliseconds window)
    {
        const auto start = std::chrono::steady_clock::now();
        const int before = port->countCalls("getState");
        std::this_thread::sleep_for(window);
        const int reads = port->countCalls("getState") - before;
        const auto elapsed = std::chrono::steady_clock::now() - start;
        return {reads, static_cast<int>(elapsed / 100ms) + 3};
    }

    boost::shared_ptr<EmuAdapter> sim;
    boost::shared_ptr<ScriptedEmuPort> port = boost::make_shared<ScriptedEmuPort>();
};

TEST_F(RunControl, ContinueStopsOnceAtAHardwareBreakpointOfTheSimulator)
{
    openOnSimulator();
    auto client = connect();
    ASSERT_EQ(client->ask("Z1,100,2"), "OK");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client->ask("c"), kStopped);
    // The simulator stops a run with comparators in use 20 ms after it starts.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
    EXPECT_EQ(client->ask("p1"), "00010000");
    // No later poll answers again: the next reply is the next packet's.
    EXPECT_EQ(client->ask("qC"), "QC1");
    EXPECT_EQ(client->ask("?"), kStopped);
    EXPECT_EQ(client->monitor("get sim-state").console, "breakpoint");
}

TEST_F(RunControl, OnlyTheLatestContinueOfASessionIsAnswered)
{
    openOnScriptedProbe();
    auto client = connect();
    continueRunning(*client);
    port->setStates({EmuPort::StateRunning});
    client->send("c");
    ASSERT_TRUE(waitForLogLine("Already running."));
    port->setStates({EmuPort::StateBreakpoint});
    EXPECT_EQ(client->nextReply(), kStopped);
    EXPECT_EQ(client->ask("qC"), "QC1");
    EXPECT_EQ(port->countCalls("run"), 1);
}

TEST_F(RunControl, EveryFormOfContinueRunsLikeC)
{
    openOnScriptedProbe();
    auto client = connect();
    for (const char* packet : {"vCont;c:1", "C05", "c100"})
    {
        continueRunning(*client, packet);
        port->setStates({EmuPort::StateBreakpoint});
        EXPECT_EQ(client->nextReply(), kStopped) << packet;
    }
    EXPECT_EQ(port->registerValue(1), 0x100u);
    const auto calls = port->calls();
    const auto write = std::find(calls.begin(), calls.end(), "writeRegister 1 100");
    ASSERT_NE(write, calls.end());
    EXPECT_NE(std::find(write, calls.end(), "run"), calls.end());
}

TEST_F(RunControl, AnInterruptAnswersThePendingContinueWithT02)
{
    openOnScriptedProbe();
    auto client = connect();
    continueRunning(*client);
    client->raw().send("\x03");
    EXPECT_EQ(client->nextReply(), kInterrupted);
    EXPECT_EQ(client->ask("?"), kInterrupted);

    // With nothing pending it only halts.
    const int halts = port->countCalls("halt");
    client->raw().send("\x03");
    EXPECT_EQ(client->ask("qC"), "QC1");
    EXPECT_EQ(port->countCalls("halt"), halts + 1);

    // A halt that fails still ends the wait.
    port->failOperation("halt", "The probe did not answer.");
    continueRunning(*client);
    client->raw().send("\x03");
    EXPECT_EQ(client->nextReply(), kInterrupted);
    EXPECT_TRUE(waitForLogLine("Interrupt failed to halt the target."));
}

TEST_F(RunControl, AnotherSessionsContinueIsRefusedAndItsHaltEndsNoWait)
{
    openOnScriptedProbe();
    auto first = connect();
    auto second = connect();
    EXPECT_EQ(second->ask("qC"), "QC1");
    continueRunning(*first);
    EXPECT_EQ(second->ask("c"), "E01");
    EXPECT_EQ(second->ask("?"), kStopped);
    // Another debugger's halt is not the stop the first one waits for: its own interrupt ends the wait.
    EXPECT_EQ(second->monitor("halt").reply, "OK");
    port->setStates({EmuPort::StateHalted});
    const int reads = port->countCalls("getState");
    ASSERT_TRUE(eventually([&] { return port->countCalls("getState") > reads + 2; }));
    EXPECT_EQ(second->ask("qC"), "QC1");
    first->raw().send("\x03");
    EXPECT_EQ(first->nextReply(), kInterrupted);
}

TEST_F(RunControl, TheEndOfTheWaitingSessionEndsThePolling)
{
    openOnScriptedProbe();
    auto first = connect();
    auto second = connect();
    EXPECT_EQ(second->ask("qC"), "QC1");
    continueRunning(*first);
    first->raw().close();
    ASSERT_TRUE(waitForSessions(1));
    EXPECT_EQ(second->ask("qC"), "QC1");
    // One session is left: a poll chain still alive would read the state every millisecond.
    EXPECT_EQ(readsDuring(300ms).first, 0);
    EXPECT_EQ(second->ask("qC"), "QC1");
}

TEST_F(RunControl, PollingIsBriskForOneDebuggerAndGentleForSeveral)
{
    openOnScriptedProbe();
    auto first = connect();
    continueRunning(*first);
    const auto alone = readsDuring(700ms);
    EXPECT_GT(alone.first, alone.second) << "one session";

    auto second = connect();
    EXPECT_EQ(second->ask("qC"), "QC1");
    const auto shared = readsDuring(700ms);
    EXPECT_LE(shared.first, shared.second) << "two sessions";

    second->raw().close();
    ASSERT_TRUE(waitForSessions(1));
    const auto aloneAgain = readsDuring(700ms);
    EXPECT_GT(aloneAgain.first, aloneAgain.second) << "one session again";

    port->setStates({EmuPort::StateBreakpoint});
    EXPECT_EQ(first->nextReply(), kStopped);
}

// The processor driven directly: replies that come at once.
class DirectRunControl : public GdbCommandsTest
{
protected:
    DirectRunControl() { describe(kSmallDescription, "", {0x7625}); }
};

TEST_F(DirectRunControl, StepAnswersT05OrRefusesARunningTarget)
{
    EXPECT_EQ(ask("s"), kStopped);
    EXPECT_EQ(port->countCalls("step"), 1);
    port->setStates({EmuPort::StateRunning});
    EXPECT_EQ(ask("s"), "E01");
    EXPECT_TRUE(contains(log(), "Step refused: the target is running."));
    EXPECT_EQ(port->countCalls("step"), 1);
}

TEST_F(DirectRunControl, AProbeStillRunningASecondAfterTheStepFailsIt)
{
    port->setStates({EmuPort::StateHalted, EmuPort::StateRunning});
    EXPECT_EQ(ask("s"), "E01");
    EXPECT_TRUE(contains(log(), "The target did not stop after the step."));
}

TEST_F(DirectRunControl, ContinueFromATrapStepsOffItAndRearmsItBeforeRunning)
{
    port->setMemory(0x100, {0x1234});
    ASSERT_EQ(ask("Z0,100,2"), "OK");
    port->setRegister(1, 0x100);
    port->setStepAdvance(1, 1);
    port->clearCalls();
    // The processor is not serving: the continue stays pending, unanswered.
    EXPECT_EQ(ask("c"), "<no reply>");
    std::vector<std::string> actions;
    for (const auto& call : port->calls())
    {
        if (call.rfind("writeMemory", 0) == 0 || call == "step" || call == "run")
            actions.push_back(call);
    }
    EXPECT_EQ(actions, (std::vector<std::string>{"writeMemory 100 1", "step", "writeMemory 100 1", "run"}));
    EXPECT_EQ(port->memory(0x100), 0x7625);
    EXPECT_EQ(port->registerValue(1), 0x101u);
}

TEST_F(DirectRunControl, OnTheSimulatorTheStepOffATrapLandsOnItAgainAndTheContinueAnswersAtOnce)
{
    auto sim = simulatedTarget(kWordChip);
    commands.attachTarget(sim, true, true, true);
    ASSERT_EQ(ask("Z0,100,2"), "OK");
    ASSERT_EQ(ask("P1=00010000"), "OK");
    EXPECT_EQ(ask("c"), kStopped);
    EXPECT_EQ(simInfo(*sim, "sim-state"), "halted");
    EXPECT_EQ(peek(*sim, 0x100), "7625");
}

TEST_F(DirectRunControl, AFailingRunAnswersE01)
{
    port->failOperation("run", "The CPU is held in reset.");
    EXPECT_EQ(ask("c"), "E01");
    EXPECT_TRUE(contains(log(), "The run failed: The CPU is held in reset."));
    EXPECT_EQ(ask("?"), kStopped);
}

} // namespace
} // namespace gdb_commands_test
