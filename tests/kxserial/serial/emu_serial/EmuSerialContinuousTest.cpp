// The continuous protocol: the host polls the mailbox while the target runs.
#include "EmuSerialFixture.h"

namespace emu_serial_test {
namespace {

using Words = std::vector<std::uint16_t>;

// Keeps the order of the log, so tests can check which read came first.
std::vector<FakeProbe::Access> readsOf(const std::vector<FakeProbe::Access>& log)
{
    std::vector<FakeProbe::Access> reads;
    for (const auto& access : log)
    {
        if (access.kind == FakeProbe::Kind::Read)
            reads.push_back(access);
    }
    return reads;
}

// 65 words behave as 64: H = 32, C = 30.
class ContinuousLayoutTest : public EmuSerialTest, public testing::WithParamInterface<std::uint32_t>
{
};

// Mailbox word 0 is the state: 1 hands the turn to the host, 2 says the host is done. Word 1 is
// the target's count with its bytes from word 2 on, one to a word. The host's block begins at word
// 33, after the state word and the 32 words of the target's block, and has the same form.
TEST_P(ContinuousLayoutTest, OneTurnTakesTheTargetBlockThenWritesTheHostBlockThenTheStateWord)
{
    auto adapter = openContinuous(GetParam());
    // Queued while passive, so the first active poll carries both directions.
    ASSERT_TRUE(adapter->send(bytes("xyz")));
    // Count 4 and then four words with different high bytes; only the low byte is data, so 0xFF61
    // arrives as 'a' and 0x00FE as the char 0xFE.
    probe().poke(kMailbox + 1, {4, 0xFF00 | 'a', 0x1200 | 'b', 'c', 0x00FE});
    probe().poke(kMailbox, {1});
    probe().clearLog();

    ASSERT_TRUE(adapter->setParameter("mode", "active"));
    EXPECT_EQ(receive(*adapter, 4), (std::vector<char>{'a', 'b', 'c', static_cast<char>(0xFE)}));
    ASSERT_TRUE(waitUntil([&] { return probe().peek(kMailbox) == 2; }));
    // Stops the polling so that the log no longer changes while it is checked.
    ASSERT_TRUE(adapter->setParameter("mode", "passive"));

    const auto written = writes();
    // The order matters: the state word goes last, so the target cannot see the turn as finished
    // before the host's bytes are in place.
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].address, kMailbox + 33);
    EXPECT_EQ(written[0].words, (Words{3, 'x', 'y', 'z'}));
    EXPECT_EQ(written[1].address, kMailbox);
    EXPECT_EQ(written[1].words, (Words{2}));
    const auto reads = readsOf(probe().log());
    ASSERT_GE(reads.size(), 2u);
    // The first read takes state and count together; the second starts behind them and takes
    // exactly the 4 words announced, not the whole block.
    EXPECT_EQ(reads[0].address, kMailbox);
    EXPECT_EQ(reads[0].count, 2);
    EXPECT_EQ(reads[1].address, kMailbox + 2);
    EXPECT_EQ(reads[1].count, 4);
}

INSTANTIATE_TEST_SUITE_P(EvenAndOdd, ContinuousLayoutTest, testing::Values(64u, 65u));

TEST_F(EmuSerialTest, HostTurnDoneReadsTheTwoHeaderWordsAndWritesNothing)
{
    auto adapter = openContinuous(64);
    // State 2 with a leftover count of 5: the host has to go by the state and ignore the count.
    probe().poke(kMailbox, {2, 5});
    ASSERT_TRUE(adapter->send(bytes("queued")));
    probe().clearLog();
    ASSERT_TRUE(adapter->setParameter("mode", "active"));
    // Three reads show that polling went on; one look could pass before the host had any chance to
    // write.
    ASSERT_TRUE(waitUntil([&] { return readsOf(probe().log()).size() >= 3; }));
    ASSERT_TRUE(adapter->setParameter("mode", "passive"));

    EXPECT_TRUE(writes().empty());
    for (const auto& read : readsOf(probe().log()))
    {
        EXPECT_EQ(read.address, kMailbox);
        EXPECT_EQ(read.count, 2);
    }
    EXPECT_EQ(adapter->numReceivedCharsAvailable(), 0u);
}

TEST_F(EmuSerialTest, TargetCountAboveCapacityTakesCapacityAndStillEndsTheTurn)
{
    auto adapter = openContinuous(64);
    // Announces 40 bytes where a block holds 30, and supplies only those 30, from 'A' to 'A' + 29.
    Words block{40};
    for (std::uint16_t i = 0; i < 30; ++i)
        block.push_back(static_cast<std::uint16_t>('A' + i));
    probe().poke(kMailbox + 1, block);
    probe().poke(kMailbox, {1});
    ASSERT_TRUE(adapter->setParameter("mode", "active"));

    const auto received = receive(*adapter, 30);
    ASSERT_EQ(received.size(), 30u);
    EXPECT_EQ(received.front(), 'A');
    EXPECT_EQ(received.back(), static_cast<char>('A' + 29));
    ASSERT_TRUE(waitUntil([&] { return probe().peek(kMailbox) == 2; }));
    std::vector<char> more;
    // The ten bytes beyond the capacity are not fetched later either.
    EXPECT_FALSE(adapter->getReceived(more, 1, 50));
}

TEST_F(EmuSerialTest, HundredQueuedBytesLeaveInTurnsOfThirty)
{
    auto adapter = openContinuous(64);
    std::vector<char> frame(100);
    // The values 1 to 100 are all different and never zero, so a repeated, lost or blank word
    // shows in the comparison.
    for (std::size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<char>(i + 1);
    ASSERT_TRUE(adapter->send(frame));
    probe().clearLog();
    ASSERT_TRUE(adapter->setParameter("mode", "active"));

    // Play the target: each time the host has taken its turn, hand the turn back with nothing to say.
    std::vector<std::size_t> turns;
    std::vector<char> arrived;
    while (arrived.size() < frame.size())
    {
        // State 1 with count 0 gives the host the turn without any bytes to fetch.
        probe().poke(kMailbox, {1, 0});
        // The host writes state 2 after its block, so from here on the block for this turn is
        // complete in the log.
        ASSERT_TRUE(waitUntil([&] { return probe().peek(kMailbox) == 2; }));
        for (const auto& write : writes())
        {
            if (write.address != kMailbox + 33)
                continue;
            // The count word comes on top of the data: a turn of 30 bytes is a write of 31 words.
            ASSERT_EQ(write.words.size(), write.words[0] + 1u);
            turns.push_back(write.words[0]);
            for (std::size_t i = 1; i < write.words.size(); ++i)
                arrived.push_back(static_cast<char>(write.words[i]));
        }
        // Cleared before the turn is handed back, while the host has nothing to write, so each
        // block is counted once.
        probe().clearLog();
    }
    // 100 bytes at 30 a turn leave 10 for the fourth.
    EXPECT_EQ(turns, (std::vector<std::size_t>{30, 30, 30, 10}));
    EXPECT_EQ(arrived, frame);
}

TEST_F(EmuSerialTest, FailedReadOfTheTargetBytesLosesThemButTheTurnGoesOn)
{
    auto adapter = openContinuous(64);
    ASSERT_TRUE(adapter->send(bytes("ok")));
    probe().poke(kMailbox, {1, 3, 'a', 'b', 'c'});
    // Only the read of the data at word 2 fails; the header read at word 0 still works, so the
    // host knows that it has the turn.
    probe().failReadsAt(kMailbox + 2);
    ASSERT_TRUE(adapter->setParameter("mode", "active"));
    ASSERT_TRUE(waitUntil([&] { return probe().peek(kMailbox) == 2; }));
    ASSERT_TRUE(adapter->setParameter("mode", "passive"));
    // The host's own bytes go out although the target's could not be read: count 2, then 'o' and
    // 'k'.
    EXPECT_EQ(probe().peek(kMailbox + 33, 3), (Words{2, 'o', 'k'}));
    std::vector<char> lost;
    // The turn was ended with state 2, so the three bytes are not asked for again.
    EXPECT_FALSE(adapter->getReceived(lost, 3, 50));
}

TEST_F(EmuSerialTest, FailingHeaderReadTouchesNothing)
{
    auto adapter = openContinuous(64);
    ASSERT_TRUE(adapter->send(bytes("stay")));
    probe().poke(kMailbox, {1, 1, 'z'});
    // Now the header read fails too. Without a state the host cannot know whose turn it is, so it
    // may neither write nor take bytes from its queue.
    probe().failReads(true);
    probe().clearLog();
    ASSERT_TRUE(adapter->setParameter("mode", "active"));
    // Failed reads are logged as well, so three of them show that polling survives the failure.
    ASSERT_TRUE(waitUntil([&] { return readsOf(probe().log()).size() >= 3; }));
    EXPECT_TRUE(writes().empty());

    // The bytes waited in the queue and leave with the first turn the probe can read.
    probe().failReads(false);
    EXPECT_EQ(receive(*adapter, 1), bytes("z"));
    ASSERT_TRUE(waitUntil([&] { return probe().peek(kMailbox) == 2; }));
    EXPECT_EQ(probe().peek(kMailbox + 33, 5), (Words{4, 's', 't', 'a', 'y'}));
}

TEST_F(EmuSerialTest, EverySendLeavesInTheNextTurn)
{
    auto adapter = openContinuous(64);
    ASSERT_TRUE(adapter->setParameter("mode", "active"));
    // Each round the target hands the turn over and the host answers with the byte just sent.
    for (char byte = 'a'; byte < 'a' + 20; ++byte)
    {
        probe().poke(kMailbox, {1, 0});
        ASSERT_TRUE(adapter->send({byte}));
        ASSERT_TRUE(waitUntil([&] { return probe().peek(kMailbox) == 2; }));
        // Word 34 is the first data word, behind the count at 33. The byte differs in each round,
        // so the one left from the round before cannot satisfy the check.
        ASSERT_TRUE(waitUntil([&] { return probe().peek(kMailbox + 34) == static_cast<std::uint16_t>(byte); }));
    }
}

TEST_F(EmuSerialTest, SendPollsAtOnceInsteadOfWaitingForTheNextPeriod)
{
    // The target never answers, so every poll is one read of the header and the bytes stay queued.
    auto adapter = openContinuous(64);
    // State 2 ends each poll after the header, which makes the number of reads equal to the number
    // of polls.
    probe().poke(kMailbox, {2});
    ASSERT_TRUE(adapter->setParameter("mode", "active"));
    constexpr std::size_t kSends = 400;
    const auto start = std::chrono::steady_clock::now();
    probe().clearLog();
    for (std::size_t i = 0; i < kSends; ++i)
        ASSERT_TRUE(adapter->send({'s'}));
    // Counts one read for each send; sends that were merged into one poll would leave the rest to
    // the slower periodic polls.
    ASSERT_TRUE(waitUntil([&] { return readsOf(probe().log()).size() >= kSends; }));
    // Periodic polls alone would need 4 s for as many reads; each immediate one is a thread hand-off, which a
    // busy machine may stretch to milliseconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3500));
}

} // namespace
} // namespace emu_serial_test
