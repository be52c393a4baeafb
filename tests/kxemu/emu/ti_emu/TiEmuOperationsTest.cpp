// The target operations of a connected TI probe adapter against a stand-in driver: memory in 16-bit units,
// hardware breakpoints on a running CPU, the state, the text parameters and the information keys.
#include "TiEmuAdapterFixture.h"

#include <array>

namespace {

using TiEmuOperations = TiEmuAdapterFixture;

// Expected both before the first connect and after a disconnect, since either way zero ports are
// configured.
const char* const kNoCoresText = "Access port 0 is not configured (0 port(s) available).";
const char* const kUnsetBlockReset = "unset (GTI provides no readback; reflects the last 'set block-reset')";

} // namespace

// Reads and writes go through the block calls. An element wider than 16 bits loses its upper half
// on reading: 70000 - 65536 = 4464 and 65537 - 65536 = 1, while 43981 fits and comes back
// unchanged.
TEST_F(TiEmuOperations, MemoryMovesTheLow16BitsOfEachElement)
{
    tree.control(R"({"memory":{"0x100":[70000,43981,65537]}})");
    Adapter adapter = connected();
    std::array<unsigned short, 3> units{};
    ASSERT_TRUE(adapter->readMemory(0x100, units.data(), 3)) << errorOf(*adapter);
    EXPECT_EQ(units, (std::array<unsigned short, 3>{4464, 43981, 1}));
    // The list is kept in a local because the reference taken from back() points into it and is
    // used by the next three checks.
    const auto reads = tree.calls("GTI_READMEM_BLK");
    const auto& read = reads.back();
    EXPECT_EQ(read["address"].GetInt(), 0x100);
    EXPECT_EQ(read["count"].GetInt(), 3);
    EXPECT_EQ(read["access"].GetInt(), 0);

    // The largest unit must reach the driver as 65535; a sign-extended value would arrive as -1
    // instead.
    unsigned short unit = 65535;
    ASSERT_TRUE(adapter->writeMemory(0x200, &unit, 1)) << errorOf(*adapter);
    EXPECT_EQ(tree.calls("GTI_WRITEMEM_BLK").back()["values"][0].GetUint(), 65535u);

    // A count of zero is not short-circuited: both calls succeed and still appear at the driver
    // with count 0.
    ASSERT_TRUE(adapter->readMemory(0x100, units.data(), 0));
    EXPECT_EQ(tree.calls("GTI_READMEM_BLK").back()["count"].GetInt(), 0);
    ASSERT_TRUE(adapter->writeMemory(0x100, &unit, 0));
    EXPECT_EQ(tree.calls("GTI_WRITEMEM_BLK").back()["count"].GetInt(), 0);

    tree.control(R"({"fail":{"GTI_READMEM_BLK":{"code":-5,"message":"Memory is locked."}}})");
    // The buffer is refilled with known values so that the failed read can be shown to leave it
    // alone.
    units = {1, 2, 3};
    EXPECT_FALSE(adapter->readMemory(0x100, units.data(), 3));
    EXPECT_EQ(units, (std::array<unsigned short, 3>{1, 2, 3}));
    EXPECT_EQ(errorOf(*adapter), "Memory is locked.");
}

TEST_F(TiEmuOperations, RunControlAndRegistersActOnTheSelectedCore)
{
    Adapter adapter = connected();
    // The value has its top bit set and uses all 32 bits, so a truncated or sign-changed round
    // trip would show.
    EXPECT_TRUE(adapter->writeRegister(12, 0xDEADBEEF));
    unsigned int value = 0;
    EXPECT_TRUE(adapter->readRegister(12, &value));
    EXPECT_EQ(value, 0xDEADBEEFu);
    EXPECT_TRUE(adapter->runFree());
    EXPECT_EQ(adapter->getState(), EmuPort::StateFreeRunning);
    EXPECT_TRUE(adapter->halt());
    EXPECT_TRUE(adapter->run());
    EXPECT_EQ(adapter->getState(), EmuPort::StateRunning);
    EXPECT_TRUE(adapter->step());
    // The step goes through GTI_STEP, so the only entries here are the two starts in call order:
    // mode 4 from runFree, then mode 0 from run.
    const auto runs = tree.calls("GTI_RUN_EX");
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0]["value"].GetInt(), 4);
    EXPECT_EQ(runs[1]["value"].GetInt(), 0);
    EXPECT_EQ(tree.calls("GTI_STEP").back()["value"].GetInt(), 0);
    EXPECT_EQ(tree.calls("GTI_HALT").back()["value"].GetInt(), 0);

    tree.control(R"({"fail":{"GTI_READREG":{"code":-9,"message":"No such register."}}})");
    // A failed register read must not write to its output, so the 7 has to survive.
    value = 7;
    EXPECT_FALSE(adapter->readRegister(99, &value));
    EXPECT_EQ(value, 7u);
    EXPECT_EQ(errorOf(*adapter), "No such register.");
}

// Placing a breakpoint on a running CPU takes four driver calls: ask the status, halt, set, run
// again. The resume must use the mode the CPU was started with, 4 after runFree and 0 after run; a
// halted CPU gets neither the halt nor the resume.
TEST_F(TiEmuOperations, AHardwareBreakpointHaltsAndResumesARunningCpu)
{
    // One starting situation: the member function that brings the CPU into it, the driver calls
    // setBreakpoint must then make, and the run mode of the resume, where -1 means that no resume
    // is expected.
    struct Case
    {
        const char* name;
        bool (TiEmuAdapter::*start)();
        std::vector<std::string> calls;
        int resumeMode;
    };
    const Case cases[] = {
        {"free-running", &TiEmuAdapter::runFree, {"GTI_STAT", "GTI_HALT", "GTI_SETBP", "GTI_RUN_EX"}, 4},
        {"running", &TiEmuAdapter::run, {"GTI_STAT", "GTI_HALT", "GTI_SETBP", "GTI_RUN_EX"}, 0},
        {"halted", &TiEmuAdapter::halt, {"GTI_STAT", "GTI_SETBP"}, -1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Adapter adapter = connected();
        ASSERT_TRUE(((*adapter).*c.start)());
        // Connecting and starting have already recorded calls, as have earlier rounds of the loop.
        // Counting them here lets the comparison cover only what setBreakpoint adds.
        const std::size_t before = callNames().size();
        ASSERT_TRUE(adapter->setBreakpoint(0x8000, EmuPort::HardwareBreakpoint)) << errorOf(*adapter);
        const auto all = callNames();
        EXPECT_EQ(std::vector<std::string>(all.begin() + long(before), all.end()), c.calls);
        const auto sets = tree.calls("GTI_SETBP");
        const auto& set = sets.back();
        EXPECT_EQ(set["address"].GetInt(), 0x8000);
        EXPECT_EQ(set["kind"].GetInt(), 255);
        // A halted CPU has no resume to look at. The last GTI_RUN_EX on record would then stem
        // from an earlier round.
        if (c.resumeMode >= 0)
        {
            EXPECT_EQ(tree.calls("GTI_RUN_EX").back()["value"].GetInt(), c.resumeMode);
        }
        EXPECT_TRUE(adapter->clearBreakpoint(0x8000, EmuPort::HardwareBreakpoint));
        EXPECT_EQ(tree.calls("GTI_CLEARBP").back()["address"].GetInt(), 0x8000);
    }
}

TEST_F(TiEmuOperations, OnlyHardwareBreakpointsArePlaced)
{
    Adapter adapter = connected();
    // The value 2 is cast in to cover a kind other than the software one. Both must be refused
    // with the adapter's own message.
    for (const auto kind : {EmuPort::SoftwareBreakpoint, EmuPort::BreakpointType(2)})
    {
        EXPECT_FALSE(adapter->setBreakpoint(0x10, kind));
        EXPECT_EQ(errorOf(*adapter), "The emulator adapter places hardware breakpoints only.");
        EXPECT_FALSE(adapter->clearBreakpoint(0x10, kind));
    }
    // Both counts are unsigned, so a sum of zero proves that neither setting nor clearing reached
    // the driver.
    EXPECT_EQ(tree.count("GTI_SETBP") + tree.count("GTI_CLEARBP"), 0u);
}

TEST_F(TiEmuOperations, BreakpointAndResumeFailuresAreBothReported)
{
    Adapter adapter = connected();
    ASSERT_TRUE(adapter->runFree());
    // The failures are installed only after runFree, which itself needs GTI_RUN_EX. From here the
    // halt works, the placement fails, and the resume is still attempted, so the error joins both
    // messages with the placement's first.
    tree.control(R"({"fail":{"GTI_SETBP":{"code":-20,"message":"No comparator left."},)"
                 R"("GTI_RUN_EX":{"code":-21,"message":"The CPU does not run."}}})");
    EXPECT_FALSE(adapter->setBreakpoint(0x10, EmuPort::HardwareBreakpoint));
    EXPECT_EQ(errorOf(*adapter), "No comparator left. Resuming the CPU then failed: The CPU does not run.");

    // The breakpoint placed but the CPU not resumed.
    tree.control("{}");
    // The resume above failed, so the failures are lifted and the CPU is started again before only
    // the resume is made to fail.
    ASSERT_TRUE(adapter->run());
    tree.control(R"({"fail":{"GTI_RUN_EX":{"code":-21,"message":"The CPU does not run."}}})");
    // The call counts as failed even though the breakpoint was set, and the message is the
    // resume's alone, without the joining words.
    EXPECT_FALSE(adapter->setBreakpoint(0x10, EmuPort::HardwareBreakpoint));
    EXPECT_EQ(errorOf(*adapter), "The CPU does not run.");

    // The halt before it fails: nothing else is tried.
    tree.control(R"({"status":0,"fail":{"GTI_HALT":{"code":-22,"message":"The CPU does not halt."}}})");
    // The fixed status 0 is one for which setBreakpoint halts first. Earlier placements are
    // already on record, so the count is compared with its value from before the call, not with
    // zero.
    const std::size_t placed = tree.count("GTI_SETBP");
    EXPECT_FALSE(adapter->setBreakpoint(0x10, EmuPort::HardwareBreakpoint));
    EXPECT_EQ(errorOf(*adapter), "The CPU does not halt.");
    EXPECT_EQ(tree.count("GTI_SETBP"), placed);
}

TEST_F(TiEmuOperations, TheStateFollowsTheDriverStatus)
{
    // Indexed by driver status, holding the expected state number: status 0 gives 2, status 9
    // gives 4 and status 17 gives 6. Several statuses share a state, and the plain integers also
    // pin the numeric values of the state enumeration.
    const int expected[] = {2, 1, 0, 1, 5, 5, 3, 5, 3, 4, 5, 0, 0, 5, 5, 3, 1, 6};
    Adapter adapter = connected();
    // The bound must match the table's 18 entries; a larger one would read past its end.
    for (int status = 0; status <= 17; ++status)
    {
        tree.control(R"({"status":)" + std::to_string(status) + "}");
        EXPECT_EQ(adapter->getState(), expected[status]) << "status " << status;
    }
    adapter->disconnect();
    EXPECT_EQ(adapter->getState(), EmuPort::StateDisconnected);
}

TEST_F(TiEmuOperations, HardwareBreakpointsAreOfferedWhenTheDriverHasThem)
{
    Adapter adapter = connected();
    // Connected to a driver that has hardware breakpoints, the answer is -1 and not a count; 0 is
    // the answer for having none.
    EXPECT_EQ(adapter->getNumHardwareBreakpoints(), -1);
    tree.control(R"({"hbp_types":0})");
    EXPECT_EQ(adapter->getNumHardwareBreakpoints(), 0);
    // The override is lifted before disconnecting, so that the last 0 is due to the missing
    // connection and not to the driver reporting no types.
    tree.control("{}");
    adapter->disconnect();
    EXPECT_EQ(adapter->getNumHardwareBreakpoints(), 0);
}

TEST_F(TiEmuOperations, TheResetTypeIsADecimalNumber)
{
    Adapter adapter = connected();
    std::string reply;
    // The whole text must be a decimal integer: a leading blank, trailing letters, a hexadecimal
    // prefix and an empty text are refused. The last value is one above 2147483647, the largest
    // 32-bit signed number. The reply quotes the value as it was given.
    for (const char* value : {" 2", "2x", "0x10", "", "2147483648"})
    {
        EXPECT_FALSE(adapter->setParameter("reset-type", value, reply));
        EXPECT_EQ(reply, std::string("Invalid reset type '") + value + "'; expecting a number.");
    }
    // A sign is allowed, minus here and plus further down. The number is then seen at the driver
    // in the call that reset() makes.
    ASSERT_TRUE(adapter->setParameter("reset-type", "-5", reply));
    EXPECT_EQ(reply, "reset-type -5");
    ASSERT_TRUE(adapter->reset());
    EXPECT_EQ(tree.calls("GTI_RESET_EX").back()["value"].GetInt(), -5);

    // Kept across disconnect.
    ASSERT_TRUE(adapter->setParameter("reset-type", "+3", reply));
    adapter->disconnect();
    ASSERT_TRUE(adapter->connect(false));
    ASSERT_TRUE(adapter->reset());
    EXPECT_EQ(tree.calls("GTI_RESET_EX").back()["value"].GetInt(), 3);
}

TEST_F(TiEmuOperations, BlockResetIsReadBackUntilDisconnect)
{
    Adapter adapter = connected();
    std::string text;
    // The query succeeds even before a mode was set; the explanation takes the place of a value.
    ASSERT_TRUE(adapter->getInfo("block-reset", text));
    EXPECT_EQ(text, kUnsetBlockReset);
    std::string reply;
    for (const char* value : {"3", "-1", "x"})
    {
        EXPECT_FALSE(adapter->setParameter("block-reset", value, reply));
        EXPECT_EQ(reply,
                  std::string("Invalid block-reset mode '") + value + "'; expecting 0 (off), 1 (once) or 2 (stay).");
    }
    ASSERT_TRUE(adapter->setParameter("block-reset", "2", reply));
    EXPECT_EQ(reply, "block-reset 2");
    EXPECT_EQ(tree.calls("GTI_BLOCK_RESET").back()["value"].GetInt(), 2);
    ASSERT_TRUE(adapter->getInfo("block-reset", text));
    EXPECT_EQ(text, "2 (stay)");

    // A mode the driver refuses is not remembered: the read-back must stay at 2 and not turn to 1.
    tree.control(R"({"fail":{"GTI_BLOCK_RESET":{"code":-4,"message":"Not now."}}})");
    EXPECT_FALSE(adapter->setParameter("block-reset", "1", reply));
    EXPECT_EQ(reply, "Setting 'block-reset' failed: Not now.");
    ASSERT_TRUE(adapter->getInfo("block-reset", text));
    EXPECT_EQ(text, "2 (stay)");

    // Disconnecting forgets the mode, unlike the reset type. Reading it back still succeeds, while
    // setting it needs a configured port and fails.
    adapter->disconnect();
    ASSERT_TRUE(adapter->getInfo("block-reset", text));
    EXPECT_EQ(text, kUnsetBlockReset);
    EXPECT_FALSE(adapter->setParameter("block-reset", "0", reply));
    EXPECT_EQ(reply, kNoCoresText);
}

TEST_F(TiEmuOperations, InformationWithoutACoreStillAnswers)
{
    // The adapter is made but not yet connected, so the first half of the test runs with no port
    // configured.
    Adapter adapter = make(kDelfino3OnXds110);
    std::string text;
    ASSERT_TRUE(adapter->getInfo("supported-reset-types", text));
    EXPECT_EQ(text, "Invalid thread ID.");
    ASSERT_TRUE(adapter->getInfo("status-ex", text));
    EXPECT_EQ(text, kNoCoresText);
    // Answered in the text, not as the adapter's failure.
    EXPECT_EQ(errorOf(*adapter), "");
    // An unknown key returns false and leaves the caller's text alone, which sets it apart from a
    // known key whose answer happens to be an error text. A known parameter with a bad value, such
    // as the access port below, does fill in the reply.
    text = "untouched";
    EXPECT_FALSE(adapter->getInfo("speed", text));
    EXPECT_EQ(text, "untouched");
    std::string reply = "untouched";
    EXPECT_FALSE(adapter->setParameter("speed", "1", reply));
    EXPECT_EQ(reply, "untouched");
    EXPECT_FALSE(adapter->setParameter("access-port", "0", reply));
    EXPECT_EQ(reply, "Invalid access port '0'; 0 port(s) are configured.");

    ASSERT_TRUE(adapter->connect(false));
    ASSERT_TRUE(adapter->getInfo("supported-reset-types", text));
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // and leaves the rest of the text open.
    EXPECT_EQ(text.rfind("Number of available reset types: 2\n", 0), 0u) << text;
    ASSERT_TRUE(adapter->getInfo("status-ex", text));
    EXPECT_EQ(text.rfind("exe=halted-user ", 0), 0u) << text;
    // With a core present a driver failure is still delivered as the answer's text, and the call
    // itself returns true.
    tree.control(R"({"fail":{"GTI_STAT_EX2":{"code":-6,"message":"No status."}}})");
    ASSERT_TRUE(adapter->getInfo("status-ex", text));
    EXPECT_EQ(text, "No status.");
}

TEST_F(TiEmuOperations, WatchpointsAreNotPlaced)
{
    Adapter adapter = connected();
    EXPECT_FALSE(adapter->setWatchpoint(0x10, 2, EmuPort::WriteWatch));
    EXPECT_EQ(errorOf(*adapter), "The emulator adapter places no watchpoints.");
    EXPECT_FALSE(adapter->clearWatchpoint(0x10, 2, EmuPort::AccessWatch));
    EXPECT_EQ(adapter->getWatchpointCost(EmuPort::ReadWatch), 0);
    EXPECT_EQ(adapter->getOverflowBreakpoints(), -1);
    EXPECT_EQ(adapter->getErrorCode(), -1);
    EXPECT_FALSE(adapter->hasScript());
    // Starts as true so that the false seen afterwards must have been written by the call.
    bool shared = true;
    EXPECT_EQ(adapter->getWatchpointComparators(shared), 0);
    EXPECT_FALSE(shared);
    EmuPort::WatchpointType_t kind = EmuPort::AccessWatch;
    // Unlike the comparator query, a hit query that finds nothing leaves its outputs as they were,
    // so they start with recognisable values.
    unsigned int address = 1, pc = 2;
    bool pcValid = true;
    EXPECT_FALSE(adapter->getWatchpointHit(kind, address, pc, pcValid));
    EXPECT_EQ(address, 1u);
    EXPECT_TRUE(pcValid);
}
