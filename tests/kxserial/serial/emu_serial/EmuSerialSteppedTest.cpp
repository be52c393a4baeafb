// The stepped protocol: the target stops at a breakpoint with a block for the host.
#include "EmuSerialFixture.h"

namespace emu_serial_test {
namespace {

using Words = std::vector<std::uint16_t>;
// The two blocks lie 256 words apart, so the 48 words that openStepped allows for each do not
// overlap.
constexpr std::uint32_t kSendBlock = 0x9000;
constexpr std::uint32_t kReceiveBlock = 0x9100;

std::size_t countOf(const std::vector<FakeProbe::Access>& log, FakeProbe::Kind kind)
{
    std::size_t count = 0;
    for (const auto& access : log)
        count += access.kind == kind ? 1 : 0;
    return count;
}

// The parameter is the state the probe reports to the adapter.
class SteppedNotAtBreakpointTest : public EmuSerialTest, public testing::WithParamInterface<int>
{
};

TEST_P(SteppedNotAtBreakpointTest, NothingIsTouchedAndTheTargetIsNotResumed)
{
    auto adapter = openStepped(kSendBlock, kReceiveBlock);
    probe().setState(GetParam());
    // A block that would be delivered at a breakpoint is left waiting, so its count still being 2
    // at the end shows that it was neither taken nor cleared.
    probe().poke(kReceiveBlock, {2, 'h', 'i'});
    probe().clearLog();
    ASSERT_TRUE(adapter->setParameter("mode", "active"));
    // Three state queries prove that the polls really ran; without them the zero counts below
    // would also hold for an adapter that did nothing.
    ASSERT_TRUE(waitUntil([&] { return countOf(probe().log(), FakeProbe::Kind::State) >= 3; }));
    ASSERT_TRUE(adapter->setParameter("mode", "passive"));

    const auto log = probe().log();
    EXPECT_EQ(countOf(log, FakeProbe::Kind::Read), 0u);
    EXPECT_EQ(countOf(log, FakeProbe::Kind::Write), 0u);
    EXPECT_EQ(countOf(log, FakeProbe::Kind::Run), 0u);
    EXPECT_EQ(probe().peek(kReceiveBlock), 2);
}

// StateBreakpoint is left out on purpose, as it is the state that lets a poll go on. The bare 42
// checks that an unexpected value is treated like the other states.
INSTANTIATE_TEST_SUITE_P(States, SteppedNotAtBreakpointTest,
                         testing::Values(EmuPort::StateDisconnected, EmuPort::StateHalted, EmuPort::StateRunning,
                                         EmuPort::StateFreeRunning, EmuPort::StateError, 42));

TEST_F(EmuSerialTest, SteppedBreakpointTakesTheBlockClearsItAndResumes)
{
    auto adapter = openStepped(kSendBlock, kReceiveBlock);
    // Only the low byte of each word is data: 0x4100 | 'h' is 0x4168 and arrives as 0x68, 'h'. The
    // word 0x0080 checks that a byte above 127 survives the conversion to char.
    probe().poke(kReceiveBlock, {3, 0x4100 | 'h', 'i', 0x0080});
    probe().setState(EmuPort::StateBreakpoint);
    ASSERT_TRUE(adapter->setParameter("mode", "active"));

    EXPECT_EQ(receive(*adapter, 3), (std::vector<char>{'h', 'i', static_cast<char>(0x80)}));
    // Having the bytes does not yet show that the target was resumed, so wait for a Run entry
    // before stopping the polls.
    ASSERT_TRUE(waitUntil([&] { return probe().runs() >= 1; }));
    ASSERT_TRUE(adapter->setParameter("mode", "passive"));
    EXPECT_EQ(probe().peek(kReceiveBlock), 0);

    const auto log = probe().log();
    // getState, read 48 words at R, clear R, run.
    std::size_t read = 0;
    // Skips the state queries logged before the first read.
    while (read < log.size() && log[read].kind != FakeProbe::Kind::Read)
        ++read;
    // Guards the two entries indexed after the read.
    ASSERT_LT(read + 2, log.size());
    EXPECT_EQ(log[read].address, kReceiveBlock);
    // One count word and up to 47 byte words, fetched in a single read.
    EXPECT_EQ(log[read].count, 48);
    EXPECT_EQ(log[read + 1].kind, FakeProbe::Kind::Write);
    EXPECT_EQ(log[read + 1].address, kReceiveBlock);
    // Clearing writes the count word alone; the byte words stay as they were.
    EXPECT_EQ(log[read + 1].words, (Words{0}));
    // The run must follow the clear, or the target would go on with the old count still in its
    // block.
    EXPECT_EQ(log[read + 2].kind, FakeProbe::Kind::Run);
}

// The block claims 60 bytes, but a 48-word read holds only 47 after the count. Those 47 are
// delivered, the count is cleared as usual, and the other 13 are never made up by a later poll.
TEST_F(EmuSerialTest, SteppedCountAboveFortySevenTakesFortySeven)
{
    auto adapter = openStepped(kSendBlock, kReceiveBlock);
    Words block{60};
    for (std::uint16_t i = 0; i < 47; ++i)
        block.push_back(static_cast<std::uint16_t>(i));
    probe().poke(kReceiveBlock, block);
    probe().setState(EmuPort::StateBreakpoint);
    ASSERT_TRUE(adapter->setParameter("mode", "active"));
    EXPECT_EQ(receive(*adapter, 47).size(), 47u);
    ASSERT_TRUE(waitUntil([&] { return probe().peek(kReceiveBlock) == 0; }));
    std::vector<char> more;
    EXPECT_FALSE(adapter->getReceived(more, 1, 50));
}

// After a failed read, for an empty block and when run itself fails, the target is resumed all the same.
struct ResumeCase
{
    const char* name;
    // Makes every read fail, so the adapter cannot learn the count.
    bool failRead;
    bool failRun;
    // Poked as the block's count and expected to be unchanged at the end.
    std::uint16_t count;
};

class SteppedResumeTest : public EmuSerialTest, public testing::WithParamInterface<ResumeCase>
{
};

TEST_P(SteppedResumeTest, TargetIsResumedAndNothingIsTaken)
{
    const auto& param = GetParam();
    auto adapter = openStepped(kSendBlock, kReceiveBlock);
    probe().poke(kReceiveBlock, {param.count, 'x', 'y'});
    probe().failReads(param.failRead);
    probe().failRuns(param.failRun);
    probe().setState(EmuPort::StateBreakpoint);
    ASSERT_TRUE(adapter->setParameter("mode", "active"));
    // runs() counts attempts, including failed ones, so three of them show that the adapter keeps
    // resuming on later polls and does not give up after the first failure.
    ASSERT_TRUE(waitUntil([&] { return probe().runs() >= 3; }));
    ASSERT_TRUE(adapter->setParameter("mode", "passive"));

    // Nothing was taken, so the count must not be cleared. In the failed read case, clearing it
    // would lose the two bytes still waiting there.
    EXPECT_EQ(countOf(probe().log(), FakeProbe::Kind::Write), 0u);
    EXPECT_EQ(probe().peek(kReceiveBlock), param.count);
    EXPECT_EQ(adapter->numReceivedCharsAvailable(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, SteppedResumeTest,
                         testing::Values(ResumeCase{"FailedRead", true, false, 2},
                                         ResumeCase{"EmptyBlock", false, false, 0},
                                         ResumeCase{"EmptyBlockFailedRun", false, true, 0}),
                         [](const testing::TestParamInfo<ResumeCase>& info) { return info.param.name; });

TEST_F(EmuSerialTest, SteppedSendWritesTheBytesFirstAndTheCountLast)
{
    // Passive, and the target running: a stepped send does not wait for either.
    auto adapter = openStepped(kSendBlock, kReceiveBlock);
    probe().clearLog();
    ASSERT_TRUE(adapter->send({'h', 'e', static_cast<char>(0xFF)}));
    // The count goes out last, so seeing 3 here means that both writes are already in the log.
    ASSERT_TRUE(waitUntil([&] { return probe().peek(kSendBlock) == 3; }));

    const auto written = writes();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].address, kSendBlock + 1);
    // The char 0xFF must become the word 0x00FF; sign extension would give 0xFFFF.
    EXPECT_EQ(written[0].words, (Words{'h', 'e', 0xFF}));
    EXPECT_EQ(written[1].address, kSendBlock);
    EXPECT_EQ(written[1].words, (Words{3}));
}

// A count written after a failed byte write would announce bytes that never reached the block.
TEST_F(EmuSerialTest, SteppedSendWithFailedByteWriteLeavesTheCountAlone)
{
    auto adapter = openStepped(kSendBlock, kReceiveBlock);
    probe().failWrites(true);
    probe().clearLog();
    ASSERT_TRUE(adapter->send(bytes("ab")));
    // The probe logs a write before failing it, so the attempt is visible although memory is
    // unchanged.
    ASSERT_TRUE(waitUntil([&] { return !writes().empty(); }));
    adapter->close();
    // Read again after the close, so a count write that followed the failed one would appear as a
    // second entry.
    const auto written = writes();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].address, kSendBlock + 1);
}

} // namespace
} // namespace emu_serial_test
