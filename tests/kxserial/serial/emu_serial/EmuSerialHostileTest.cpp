// Whole frames against a target that does not answer, and mailboxes full of garbage.
#include "EmuSerialFixture.h"

#include <random>
#include <thread>

namespace emu_serial_test {
namespace {

using Words = std::vector<std::uint16_t>;

std::vector<char> frameOf(std::size_t size, int seed)
{
    std::vector<char> frame(size);
    for (std::size_t i = 0; i < size; ++i)
        frame[i] = static_cast<char>((i * 7 + static_cast<std::size_t>(seed)) & 0xFF);
    return frame;
}

TEST_F(EmuSerialTest, ContinuousFrameThatDoesNotFitIsRefusedWhole)
{
    constexpr std::uint32_t kLength = 256; // C = 126
    auto adapter = openContinuous(kLength);
    probe().poke(kMailbox, {2});
    ASSERT_TRUE(adapter->setParameter("mode", "active"));

    const auto first = frameOf(1000, 1);
    ASSERT_TRUE(adapter->send(first));
    // The target never answers: the next frame waits for room, then is refused with nothing queued.
    EXPECT_FALSE(adapter->send(frameOf(100, 2)));
    EXPECT_TRUE(writes().empty());

    // Now the target takes turns: it gets exactly the first frame.
    std::vector<char> arrived;
    while (arrived.size() < first.size())
    {
        probe().clearLog();
        probe().poke(kMailbox, {1, 0});
        ASSERT_TRUE(waitUntil([&] { return probe().peek(kMailbox) == 2; }));
        for (const auto& write : writes())
        {
            if (write.address == kMailbox + kLength / 2 + 1)
                arrived.insert(arrived.end(), write.words.begin() + 1, write.words.end());
        }
    }
    EXPECT_EQ(arrived, first);
    // Nothing of the refused frame follows.
    probe().clearLog();
    probe().poke(kMailbox, {1, 0});
    ASSERT_TRUE(waitUntil([&] { return probe().peek(kMailbox) == 2; }));
    EXPECT_EQ(writes().size(), 1u);
}

TEST_F(EmuSerialTest, SteppedFrameThatDoesNotFitIsRefusedWhole)
{
    constexpr std::uint32_t kSendBlock = 0xA000;
    probe().allow(kSendBlock, 1100);
    // No mailbox yet: the bytes wait in the queue.
    auto adapter = makeAdapter(config());
    ASSERT_TRUE(adapter->setParameter("protocol", "stepped"));
    ASSERT_TRUE(adapter->open());
    const auto first = frameOf(1000, 3);
    ASSERT_TRUE(adapter->send(first));
    EXPECT_FALSE(adapter->send(frameOf(25, 4)));
    EXPECT_TRUE(probe().log().empty());

    ASSERT_TRUE(adapter->setParameter("buffer", "[" + std::to_string(kSendBlock) + ", 0]"));
    const auto second = frameOf(24, 5);
    ASSERT_TRUE(adapter->send(second));
    ASSERT_TRUE(waitUntil([&] { return probe().peek(kSendBlock) != 0; }));
    auto expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(probe().peek(kSendBlock), expected.size());
    const auto words = probe().peek(kSendBlock + 1, static_cast<std::uint32_t>(expected.size()));
    std::vector<char> written(words.begin(), words.end());
    EXPECT_EQ(written, expected);
}

// The target's words are garbage and the probe fails at random; the adapter keeps to its mailbox and
// still works once the target behaves.
class GarbageTest : public EmuSerialTest, public testing::WithParamInterface<const char*>
{
};

TEST_P(GarbageTest, RandomMailboxContentsNeverReachOutsideTheMailbox)
{
    const std::string protocol = GetParam();
    const bool continuous = protocol == "continuous";
    constexpr std::uint32_t kSendBlock = 0xB000;
    constexpr std::uint32_t kReceiveBlock = 0xC000;
    // A stepped host block is as long as what was queued; the target reserves room for it.
    probe().allow(kSendBlock, 1100);
    auto adapter = continuous ? openContinuous(64) : openStepped(kSendBlock, kReceiveBlock);
    const std::uint32_t first = continuous ? kMailbox : kReceiveBlock;
    const std::uint32_t words = continuous ? 64 : 48;
    ASSERT_TRUE(adapter->setParameter("mode", "active"));

    std::mt19937 random(20261217);
    for (int round = 0; round < 150; ++round)
    {
        Words garbage(words);
        for (auto& word : garbage)
            word = static_cast<std::uint16_t>(random());
        // Mostly plausible headers, so the deeper paths run too.
        garbage[0] = static_cast<std::uint16_t>(continuous ? random() % 4 : random() % 200);
        probe().poke(first, garbage);
        probe().setState(static_cast<int>(random() % 8));
        probe().failReads(random() % 5 == 0);
        probe().failWrites(random() % 5 == 0);
        probe().failRuns(random() % 5 == 0);
        if (random() % 6 == 0)
            (void)adapter->send(frameOf(random() % 40, round));
        std::vector<char> sink;
        adapter->getReceived(sink, 1024, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    probe().failReads(false);
    probe().failWrites(false);
    probe().failRuns(false);
    probe().setState(EmuPort::StateBreakpoint);
    std::vector<char> drained;
    while (adapter->getReceived(drained, 1024, 50))
        drained.clear();
    if (continuous)
        probe().poke(kMailbox, {1, 2, 'o', 'k'});
    else
        probe().poke(kReceiveBlock, {2, 'o', 'k'});
    EXPECT_EQ(receive(*adapter, 2), bytes("ok"));
}

INSTANTIATE_TEST_SUITE_P(Protocols, GarbageTest, testing::Values("continuous", "stepped"));

} // namespace
} // namespace emu_serial_test
