// Run control: stops come from deadlines that getState and getWatchpointHit look at; nothing runs alone.
#include "SimEmuTestSupport.h"

#include <thread>

using namespace sim_emu_test;
using std::chrono::milliseconds;

namespace
{

// Checks how the simulated target moves between its states and what a stop leaves behind. The
// tests set comparators and parameters first, then start a run and query it, because the query is
// what brings the stop about. Register 4 is declared the pc in the channel text, so a breakpoint
// stop shows up as a register value, while a run that goes on leaves the register alone.
const std::string kPcRegister4 = R"(sim:{"pc_register":4})";

} // namespace

TEST(SimEmuRun, WithoutComparatorsOrStopTimeARunNeverStops)
{
    Adapter adapter = makeAdapter(kPcRegister4);
    ASSERT_TRUE(adapter->run());
    // Well past the time after which a run with a breakpoint would have stopped.
    std::this_thread::sleep_for(milliseconds(60));
    EXPECT_EQ(adapter->getState(), EmuPort::StateRunning);
    EXPECT_EQ(readRegister(*adapter, 4), 0u);
}

TEST(SimEmuRun, AHardwareBreakpointStopsTheRunAfterTwentyMillisecondsAtTheLowestBreakpoint)
{
    Adapter adapter = makeAdapter(kPcRegister4);
    // The higher address is set first, so the expected 0x8000 shows a choice by address and not by
    // order of setting.
    ASSERT_TRUE(adapter->setBreakpoint(0x9000, EmuPort::HardwareBreakpoint));
    ASSERT_TRUE(adapter->setBreakpoint(0x8000, EmuPort::HardwareBreakpoint));
    // The clock is read before run, so the measured time includes the whole wait and a slow
    // machine cannot break the lower bound.
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(adapter->run());
    EXPECT_EQ(stateAfter(*adapter, EmuPort::StateRunning), EmuPort::StateBreakpoint);
    EXPECT_GE(std::chrono::steady_clock::now() - before, milliseconds(20));
    EXPECT_EQ(readRegister(*adapter, 4), 0x8000u);
    EmuPort::WatchpointType_t kind = EmuPort::ReadWatch;
    unsigned address = 1, pc = 2;
    bool pcValid = false;
    // A breakpoint stop is no watchpoint hit: the call returns false, leaves the preset 1 in
    // address and does not disturb the stopped state.
    EXPECT_FALSE(adapter->getWatchpointHit(kind, address, pc, pcValid));
    EXPECT_EQ(address, 1u);
    EXPECT_EQ(adapter->getState(), EmuPort::StateBreakpoint);
}

TEST(SimEmuRun, OverflowBreakpointsDoNotSetThePcAtAStop)
{
    Adapter adapter = makeAdapter(kPcRegister4);
    set(*adapter, "sim-watch-pool", "4");
    set(*adapter, "sim-stop-after", "0");
    // Two of the three fit the hardware, so 0x100, set last, is the overflow one. It is the lowest
    // address of all, yet the pc becomes 0x9000, the lowest of the two that fit.
    for (unsigned address : {0x9000u, 0xA000u, 0x100u})
        ASSERT_TRUE(adapter->setBreakpoint(address, EmuPort::HardwareBreakpoint));
    ASSERT_EQ(adapter->getOverflowBreakpoints(), 1);
    ASSERT_TRUE(adapter->run());
    EXPECT_EQ(adapter->getState(), EmuPort::StateBreakpoint);
    EXPECT_EQ(readRegister(*adapter, 4), 0x9000u);
}

TEST(SimEmuRun, StopTimeZeroStopsAtOnceAtTheStopPcWhateverBreakpointsAreSet)
{
    Adapter adapter = makeAdapter(kPcRegister4);
    set(*adapter, "sim-stop-after", "0");
    set(*adapter, "sim-stop-pc", "3f00");
    ASSERT_TRUE(adapter->setBreakpoint(0x8000, EmuPort::HardwareBreakpoint));
    // The stop pc, read as hex, wins over the breakpoint at 0x8000.
    ASSERT_TRUE(adapter->run());
    EXPECT_EQ(adapter->getState(), EmuPort::StateBreakpoint);
    EXPECT_EQ(readRegister(*adapter, 4), 0x3F00u);

    // "none" gives the stop back to the breakpoint.
    set(*adapter, "sim-stop-pc", "none");
    // A run may start straight from the breakpoint state, without a halt or reset in between.
    ASSERT_TRUE(adapter->run());
    EXPECT_EQ(adapter->getState(), EmuPort::StateBreakpoint);
    EXPECT_EQ(readRegister(*adapter, 4), 0x8000u);
}

TEST(SimEmuRun, AFreeRunNeverStops)
{
    Adapter adapter = makeAdapter(kPcRegister4);
    set(*adapter, "sim-stop-after", "0");
    ASSERT_TRUE(adapter->setBreakpoint(0x8000, EmuPort::HardwareBreakpoint));
    ASSERT_TRUE(adapter->setWatchpoint(0x10, 1, EmuPort::WriteWatch));
    // Both kinds of comparator are set and the stop time is 0, so an ordinary run would stop at
    // the first query. The free run ignores all of it.
    ASSERT_TRUE(adapter->runFree());
    EXPECT_EQ(adapter->getState(), EmuPort::StateFreeRunning);
    std::string state;
    ASSERT_TRUE(adapter->getInfo("sim-state", state));
    EXPECT_EQ(state, "free-running");
    EXPECT_EQ(readRegister(*adapter, 4), 0u);
}

TEST(SimEmuRun, AWatchpointStopReportsTheFirstWatchpointInKindAddressLengthOrder)
{
    Adapter adapter = makeAdapter(kPcRegister4);
    set(*adapter, "sim-watch-pool", "8");
    set(*adapter, "sim-stop-after", "0");
    // The breakpoint is set as well, so the hit below also shows that a watchpoint takes the stop
    // ahead of it.
    ASSERT_TRUE(adapter->setBreakpoint(0x8000, EmuPort::HardwareBreakpoint));
    // The order of setting differs from the order of reporting. The access watch at 0x10 and the
    // read watch at 0x40 have lower addresses, but write watches rank first, and among those 0x80
    // comes before 0x100. The hit carries no length, so the two watches at 0x80 look alike in the
    // result.
    ASSERT_TRUE(adapter->setWatchpoint(0x10, 2, EmuPort::AccessWatch));
    ASSERT_TRUE(adapter->setWatchpoint(0x100, 1, EmuPort::WriteWatch));
    ASSERT_TRUE(adapter->setWatchpoint(0x40, 4, EmuPort::ReadWatch));
    ASSERT_TRUE(adapter->setWatchpoint(0x80, 2, EmuPort::WriteWatch));
    ASSERT_TRUE(adapter->setWatchpoint(0x80, 1, EmuPort::WriteWatch));

    EmuPort::WatchpointType_t kind = EmuPort::AccessWatch;
    unsigned address = 7, pc = 7;
    bool pcValid = false;
    EXPECT_FALSE(adapter->getWatchpointHit(kind, address, pc, pcValid)) << "no stop yet";
    EXPECT_EQ(kind, EmuPort::AccessWatch);
    EXPECT_EQ(address, 7u);

    // getWatchpointHit takes the stop itself, without a getState first.
    ASSERT_TRUE(adapter->run());
    ASSERT_TRUE(adapter->getWatchpointHit(kind, address, pc, pcValid));
    EXPECT_EQ(kind, EmuPort::WriteWatch);
    EXPECT_EQ(address, 0x80u);
    // With no sim-watch-pc set, the hit reports pc 0 and calls it valid.
    EXPECT_EQ(pc, 0u);
    EXPECT_TRUE(pcValid);
    EXPECT_EQ(adapter->getState(), EmuPort::StateBreakpoint);
    EXPECT_EQ(readRegister(*adapter, 4), 0u) << "a watchpoint stop leaves the pc";

    set(*adapter, "sim-watch-pc", "none");
    ASSERT_TRUE(adapter->run());
    ASSERT_TRUE(adapter->getWatchpointHit(kind, address, pc, pcValid));
    // The value none makes only the pc unknown: the hit is still reported, so a caller has to look
    // at pcValid before it uses pc.
    EXPECT_FALSE(pcValid);

    set(*adapter, "sim-watch-pc", "1234");
    ASSERT_TRUE(adapter->run());
    ASSERT_TRUE(adapter->getWatchpointHit(kind, address, pc, pcValid));
    EXPECT_EQ(pc, 0x1234u);
    EXPECT_TRUE(pcValid);

    // A new run, a step or a reset forgets the hit.
    for (auto forget : {&SimEmuAdapter::step, &SimEmuAdapter::reset})
    {
        ASSERT_TRUE(adapter->run());
        ASSERT_EQ(adapter->getState(), EmuPort::StateBreakpoint);
        // The inner parentheses are needed because a call binds tighter than the member pointer
        // operator.
        ASSERT_TRUE(((*adapter).*forget)());
        EXPECT_FALSE(adapter->getWatchpointHit(kind, address, pc, pcValid));
    }
}

TEST(SimEmuRun, RunControlMovesTheStateAndResetForgetsOnlyRegisters)
{
    Adapter adapter = makeAdapter(kPcRegister4);
    EXPECT_EQ(adapter->getState(), EmuPort::StateDisconnected);
    // No operation waits for a connection.
    writeUnit(*adapter, 0x10, 0x1111);
    ASSERT_TRUE(adapter->writeRegister(4, 0x22));
    ASSERT_TRUE(adapter->setBreakpoint(0x8000, EmuPort::HardwareBreakpoint));

    ASSERT_TRUE(adapter->connect(false));
    EXPECT_EQ(adapter->getState(), EmuPort::StateHalted);
    // Connecting again while connected is accepted and takes the target from halted to running.
    // The breakpoint at 0x8000 is set, and the 30 ms wait is longer than the 20 ms after which an
    // ordinary run would stop at it.
    ASSERT_TRUE(adapter->connect(true));
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_EQ(adapter->getState(), EmuPort::StateRunning) << "a non-intrusive connect runs with no stop time";
    ASSERT_TRUE(adapter->halt());
    EXPECT_EQ(adapter->getState(), EmuPort::StateHalted);
    ASSERT_TRUE(adapter->step());
    EXPECT_EQ(adapter->getState(), EmuPort::StateHalted);
    EXPECT_EQ(readRegister(*adapter, 4), 0x22u) << "a step moves no register";

    ASSERT_TRUE(adapter->run());
    // Reset is called during a run: it halts the target and clears register 4 from 0x22 to 0, but
    // keeps the memory unit and the breakpoint that were set before the first connect.
    ASSERT_TRUE(adapter->reset());
    EXPECT_EQ(adapter->getState(), EmuPort::StateHalted);
    EXPECT_EQ(readRegister(*adapter, 4), 0u);
    EXPECT_EQ(readUnit(*adapter, 0x10), 0x1111);
    std::string count;
    ASSERT_TRUE(adapter->getInfo("sim-hw-breakpoint-count", count));
    EXPECT_EQ(count, "1");

    adapter->disconnect();
    EXPECT_EQ(adapter->getState(), EmuPort::StateDisconnected);
    EXPECT_FALSE(adapter->hasScript());
}
