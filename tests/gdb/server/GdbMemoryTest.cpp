// Memory packets on chips of 16-bit and of byte units, and software breakpoints hidden from reads and kept
// across writes.
#include "GdbCommandsFixture.h"

namespace gdb_commands_test
{
namespace
{

// Runs the commands against a simulated chip and keeps the adapter, so that a test can compare a
// packet's reply with what the memory really holds. A test must call useSimulator() first, because
// `sim` is null until then.
class SimulatedMemory : public GdbCommandsTest
{
protected:
    void useSimulator(const std::string& channel, bool lauIsWord, std::vector<unsigned short> trap = {})
    {
        sim = simulatedTarget(channel);
        commands.setTargetMetadata(kSmallDescription, "", "target", "configuration", trap, 0);
        commands.attachTarget(sim, lauIsWord, true, true);
    }

    boost::shared_ptr<EmuAdapter> sim;
};

// On this chip an address counts 16-bit units while a packet's length counts bytes, so "m0,4"
// returns units 0 and 1. Unit 0x1234 travels as "3412".
TEST_F(SimulatedMemory, WordChipMovesUnitsLowByteFirst)
{
    useSimulator(kWordChip, true);
    unsigned short units[] = {0x1234, 0xabcd};
    ASSERT_TRUE(sim->writeMemory(0, units, 2));
    // Lengths that are zero or cut a unit in half are refused: "M20,3:341200" carries exactly its
    // three bytes and still fails. Data must also match the announced length, as "X30,4:ab" with
    // two bytes of four does not.
    const struct
    {
        const char* packet;
        const char* reply;
    } cases[] = {
        {"m0,4", "3412cdab"}, {"m0,3", "E01"},        {"m0,0", "E01"},         {"m0", "E01"},
        {"mx,2", "E01"},      {"M10,2:3412", "OK"},   {"M20,2:341", "E01"},    {"M20,3:341200", "E01"},
        {"M20,0:", "E01"},    {"M20,2:34g2", "E01"},  {"X10,0:", "E01"},       {"X30", "E01"},
        {"X30,4:ab", "E01"},
    };
    for (const auto& row : cases)
        EXPECT_EQ(ask(row.packet), row.reply) << row.packet;
    EXPECT_EQ(peek(*sim, 0x10), "1234");
    // The refused writes to 0x20 and 0x30 changed nothing, not even the unit whose first byte "34"
    // was well formed.
    EXPECT_EQ(peek(*sim, 0x20), "ffff");
    EXPECT_EQ(peek(*sim, 0x30), "ffff");
    // X data is raw: the bytes 01 and fe form the unit 0xfe01, low byte first as with M.
    EXPECT_EQ(ask(std::string("X40,2:") + "\x01\xfe"), "OK");
    EXPECT_EQ(peek(*sim, 0x40), "fe01");
}

TEST_F(SimulatedMemory, ByteChipWritesRawBytesAsTheyCome)
{
    useSimulator(kByteChip, false);
    // The closing brace is the remote protocol's escape character, yet at this level it is stored
    // as plain 0x7d. The explicit length keeps the zero byte after it in the packet.
    EXPECT_EQ(ask("X10,2:" + std::string("}\0", 2)), "OK");
    EXPECT_EQ(peek(*sim, 0x10), "007d");
    EXPECT_EQ(peek(*sim, 0x11), "0000");
    // Three bytes are fine here, since each is a whole unit; the word chip refuses the same
    // length.
    EXPECT_EQ(ask("M20,3:0a0b0c"), "OK");
    EXPECT_EQ(ask("m20,3"), "0a0b0c");
}

TEST_F(SimulatedMemory, LongReadsAnswer504BytesOnBothChips)
{
    for (const bool word : {true, false})
    {
        useSimulator(word ? kWordChip : kByteChip, word);
        // The length is hexadecimal, so 1024 bytes are requested. The answer stops at 504 bytes,
        // two digits each, which makes 1008 characters; on the word chip that is 252 units.
        EXPECT_EQ(ask("m0,400").size(), 2u * 504) << (word ? "word chip" : "byte chip");
    }
}

TEST_F(SimulatedMemory, AFailedReadLogsThePortsReason)
{
    useSimulator(kWordChip, true);
    std::string reply;
    ASSERT_TRUE(sim->setParameter("sim-fail", "read", reply));
    // Drops whatever attaching has logged, so that the next call returns just the line of the
    // failed read.
    log();
    EXPECT_EQ(ask("m0,2"), "E01");
    EXPECT_EQ(log(), (std::vector<std::string>{"Reading memory at 0x00000000 failed: Simulated memory read failure."}));
    ASSERT_TRUE(sim->setParameter("sim-fail", "write", reply));
    EXPECT_EQ(ask("M0,2:0000"), "E01");
    EXPECT_EQ(log(), (std::vector<std::string>{"Writing memory at 0x00000000 failed: Simulated memory write failure."}));
}

TEST_F(SimulatedMemory, MalformedXHeaderIsLoggedNotPrinted)
{
    useSimulator(kWordChip, true);
    log();
    // Standard output is captured because the header's parse failure has to reach the log and
    // leave the console silent.
    testing::internal::CaptureStdout();
    EXPECT_EQ(ask("Xzz,2:ab"), "E01");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(log(), (std::vector<std::string>{"no regex match"}));
}

TEST_F(SimulatedMemory, SoftwareBreakpointIsHiddenFromReadsAndKeptAcrossWrites)
{
    useSimulator(kWordChip, true, {0x7625});
    ASSERT_EQ(ask("M100,2:3412"), "OK");
    ASSERT_EQ(ask("Z0,100,2"), "OK");
    // The trap really is in memory, while the "m" reply below shows the saved 0x1234 in its place.
    EXPECT_EQ(peek(*sim, 0x100), "7625");
    EXPECT_EQ(ask("m100,2"), "3412");
    // Covers units 0xff to 0x101. Just the middle one holds the trap and is replaced by its saved
    // value; the neighbours come straight from memory.
    EXPECT_EQ(ask("mff,6"), "ffff" "3412" "ffff");
    EXPECT_EQ(ask("m101,2"), "ffff");
    // A write over the trap goes to the saved copy and leaves the trap armed. Removal then puts
    // back 0xabcd, the newest value, and not the 0x1234 found when the breakpoint was set.
    EXPECT_EQ(ask("M100,2:cdab"), "OK");
    EXPECT_EQ(peek(*sim, 0x100), "7625");
    EXPECT_EQ(ask("m100,2"), "cdab");
    EXPECT_EQ(ask("z0,100,2"), "OK");
    EXPECT_EQ(peek(*sim, 0x100), "abcd");
    EXPECT_EQ(simInfo(*sim, "sim-hw-breakpoint-count"), "0");
}

TEST_F(GdbCommandsTest, AReadOverHalfOfATwoWordTrapGetsOnlyThatWordBack)
{
    // This trap takes two units, 0x100 and 0x101, so a read or write can overlap half of it and
    // the saved units must be matched one by one.
    describe(kSmallDescription, "", {0x1111, 0x2222});
    port->setMemory(0x100, {0xaaaa, 0xbbbb});
    ASSERT_EQ(ask("Z0,100,4"), "OK");
    EXPECT_EQ(port->memory(0x100), 0x1111);
    EXPECT_EQ(port->memory(0x101), 0x2222);
    // Starts at the trap's second unit: 0x101 gives its saved 0xbbbb, and 0x102 is ordinary
    // memory. The next read ends on the first unit instead.
    EXPECT_EQ(ask("m101,4"), "bbbb0000");
    EXPECT_EQ(ask("mff,4"), "0000aaaa");
    // Changes the saved copy of the second unit alone, so the removal below restores 0xaaaa beside
    // the new 0xcccc.
    EXPECT_EQ(ask("M101,2:cccc"), "OK");
    EXPECT_EQ(port->memory(0x101), 0x2222);
    EXPECT_EQ(ask("z0,100,4"), "OK");
    EXPECT_EQ(port->memory(0x100), 0xaaaa);
    EXPECT_EQ(port->memory(0x101), 0xcccc);
}

TEST_F(SimulatedMemory, Z0InFlashFallsBackToAProbeBreakpointThatZ1Shares)
{
    useSimulator(kWordChip, true, {0x7625});
    EXPECT_EQ(ask("Z0,8000,2"), "OK");
    // The trap did not stick in flash, so the unit still reads as before and the breakpoint is
    // held by the probe instead.
    EXPECT_EQ(peek(*sim, 0x8000), "ffff");
    EXPECT_EQ(simInfo(*sim, "sim-hw-breakpoint-count"), "1");
    // Z0 and Z1 at one address share one probe breakpoint but each keeps its own claim on it. The
    // count stays at 1 after "z0" and drops to 0 when "z1" gives up the last claim.
    EXPECT_EQ(ask("Z1,8000,2"), "OK");
    EXPECT_EQ(simInfo(*sim, "sim-hw-breakpoint-count"), "1");
    EXPECT_EQ(ask("z0,8000,2"), "OK");
    EXPECT_EQ(simInfo(*sim, "sim-hw-breakpoint-count"), "1");
    EXPECT_EQ(ask("z1,8000,2"), "OK");
    EXPECT_EQ(simInfo(*sim, "sim-hw-breakpoint-count"), "0");
    // Without a Z1 claim, "z0" alone has to free the probe breakpoint.
    EXPECT_EQ(ask("Z0,8000,2"), "OK");
    EXPECT_EQ(ask("z0,8000,2"), "OK");
    EXPECT_EQ(simInfo(*sim, "sim-hw-breakpoint-count"), "0");
}

TEST_F(GdbCommandsTest, WithoutTrapOrHardwareBreakpointsBreakpointsAreUnsupported)
{
    describe(kSmallDescription);
    port->setHardwareBreakpoints(0);
    // An empty reply is how the remote protocol says that a packet is not supported.
    EXPECT_EQ(ask("Z0,100,2"), "");
    EXPECT_EQ(ask("Z1,100,2"), "");
    EXPECT_EQ(ask("z1,100,2"), "");
    // A malformed address is an error even where the kind of breakpoint is unsupported, so the
    // packet is parsed before support is judged.
    EXPECT_EQ(ask("Z1,1x0,2"), "E01");
    EXPECT_EQ(port->countCalls("setBreakpoint"), 0);
}

TEST_F(GdbCommandsTest, RefusedBreakpointsAnswerE01WithTheirLogLines)
{
    describe(kSmallDescription, "", {0x7625});
    port->setHardwareBreakpoints(-1);
    // With writes ignored the trap cannot stick, so Z0 turns to a probe breakpoint, and that is
    // refused too. Both ways must fail before Z0 answers E01.
    port->ignoreWritesIn(0x200, 0x2ff);
    port->failOperation("setBreakpoint", "No comparator.");
    log();
    EXPECT_EQ(ask("Z0,200,2"), "E01");
    EXPECT_EQ(ask("Z1,200,2"), "E01");
    EXPECT_EQ(log(), (std::vector<std::string>{"Breakpoint operation at 0x00000200 failed.",
                                               "Hardware breakpoint operation at 0x00000200 failed."}));
    port->clearFailures();
    // Memory at 0x200 still ignores writes; what now succeeds is the probe breakpoint, as the
    // port's set shows.
    EXPECT_EQ(ask("Z0,200,2"), "OK");
    EXPECT_EQ(port->breakpoints(), (std::set<std::uint32_t>{0x200}));
    EXPECT_EQ(ask("z0,200,2"), "OK");
    EXPECT_TRUE(port->breakpoints().empty());
}

TEST_F(GdbCommandsTest, RemovalOfATrapTheCpuStoppedOnStepsItFirstAndRestoresThePc)
{
    describe(kSmallDescription, "", {0x7625});
    port->setMemory(0x100, {0x1234});
    ASSERT_EQ(ask("Z0,100,2"), "OK");
    port->setRegister(1, 0x100);
    // The states are answered in turn: stopped on a breakpoint when the removal asks first, halted
    // once the step is done.
    port->setStates({EmuPort::StateBreakpoint, EmuPort::StateHalted});
    port->clearCalls();
    EXPECT_EQ(ask("z0,100,2"), "OK");
    const auto calls = port->calls();
    // The step runs while the trap is still in memory. It moves the PC, so register 1 is set back
    // to 0x100 before the original instruction is written, and the next resume executes that
    // instruction.
    const std::vector<std::string> expected = {"getState",        "readRegister 1",   "step", "getState",
                                               "writeRegister 1 100", "writeMemory 100 1"};
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(port->memory(0x100), 0x1234);
}

TEST_F(GdbCommandsTest, StepOverATrapAtThePcRunsTheSavedInstructionAndReArmsIt)
{
    describe(kSmallDescription, "", {0x7625});
    port->setMemory(0x100, {0x1234});
    ASSERT_EQ(ask("Z0,100,2"), "OK");
    port->setRegister(1, 0x100);
    port->clearCalls();
    bool stepped = false;
    EXPECT_TRUE(commands.stepOverTrapAtPc(stepped));
    EXPECT_TRUE(stepped);
    // Here the order is the reverse of a removal: the saved instruction goes in first, is stepped,
    // and the trap is written back once the state shows the step is over. The PC is not restored,
    // as the instruction has really run.
    EXPECT_EQ(port->calls(), (std::vector<std::string>{"readRegister 1", "getState", "writeMemory 100 1", "step",
                                                       "getState", "writeMemory 100 1"}));
    EXPECT_EQ(port->memory(0x100), 0x7625);
    EXPECT_EQ(ask("m100,2"), "3412");

    // When the instruction cannot be restored, the call fails with a logged reason, and reads keep
    // hiding the trap that is still armed.
    port->failOperation("writeMemory", "Flash is busy.");
    EXPECT_FALSE(commands.stepOverTrapAtPc(stepped));
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "Unable to restore the instruction at 0x00000100 before stepping it: Flash is busy."}));
    EXPECT_EQ(ask("m100,2"), "3412");
    // No breakpoint at the PC is a success with nothing stepped. Memory writes are still set to
    // fail, so this also shows that none is tried.
    port->setRegister(1, 0x200);
    EXPECT_TRUE(commands.stepOverTrapAtPc(stepped));
    EXPECT_FALSE(stepped);
}

TEST_F(GdbCommandsTest, CountsHardwareBreakpointsFromThePortThenTheConfiguration)
{
    const struct
    {
        int portCount;
        int configured;
        // A count from the port wins, even 0. At -1 the port gives none and the configured number
        // is used, if it is positive; otherwise the result is -1, unknown.
        int expected;
    } cases[] = {{3, 2, 3}, {0, 2, 0}, {-1, 2, 2}, {-1, 0, -1}, {-1, -4, -1}};
    for (const auto& row : cases)
    {
        port->setHardwareBreakpoints(row.portCount);
        commands.setTargetMetadata(kSmallDescription, "", "t", "c", {}, row.configured);
        EXPECT_EQ(commands.numHardwareBreakpoints(), row.expected) << row.portCount << " " << row.configured;
    }
}

TEST_F(GdbCommandsTest, ThePcOnAnyBreakpointIsSeen)
{
    describe(kSmallDescription, "", {0x7625});
    port->setHardwareBreakpoints(4);
    ASSERT_EQ(ask("Z0,100,2"), "OK");
    ASSERT_EQ(ask("Z1,200,2"), "OK");
    for (const auto& [pc, expected] : std::vector<std::pair<std::uint32_t, bool>>{{0x100, true}, {0x200, true}, {0x300, false}})
    {
        port->setRegister(1, pc);
        EXPECT_EQ(commands.isBreakpointAtPc(), expected) << pc;
    }
    // The PC is on a breakpoint again, but it cannot be read, and that counts as not being on one.
    port->failOperation("readRegister", "");
    port->setRegister(1, 0x100);
    EXPECT_FALSE(commands.isBreakpointAtPc());
}

} // namespace
} // namespace gdb_commands_test
