// Frames between two processes: order, sizes, the acceptance filter, the queues behind a peer that does not
// read, and the confirmation of every written frame.
#include "IpcCanFixture.h"

#include <gtest/gtest.h>

namespace ipc_can_test {
namespace {

// What a test sends and later expects back. The payload is not kept, because frame() builds the
// same bytes again from the length.
struct Sent
{
    unsigned int id;
    bool extended;
    unsigned int length;
};

// Covers the smallest and largest payload, both identifier kinds with their highest values 0x7FF
// and 0x1FFFFFFF, and identifier 0 with no data. Neighbours differ in length, so bytes left in the
// slot by a longer frame would show up in a shorter one.
const std::vector<Sent> kFrames = {{0x7E0, false, 0}, {0x7E8, false, 64}, {0x1ABCDEF, true, 8}, {0x100, false, 1},
    {0x1FFFFFFF, true, 64}, {0x7FF, false, 12}, {0x0, false, 0}};

class IpcCanExchange : public ::testing::TestWithParam<bool>
{
};

// The test's adapter is the server (true) or the client (false); the peer echoes every frame back.
TEST_P(IpcCanExchange, FramesOfAnySizeCrossInOrderBothWays)
{
    Channel channel;
    const bool testIsServer = GetParam();
    std::unique_ptr<Peer> peer;
    boost::shared_ptr<CanAdapter> local;
    if (testIsServer)
    {
        // Whichever side is the server must come first, since a client can only open a segment
        // that exists. Here openOnBus waits for the counter itself; in the other branch the server
        // is another process, so the test has to wait for it.
        local = openOnBus(channel.name(), true, 1);
        peer = std::make_unique<Peer>(std::vector<std::string>{"client", channel.name(), "1", "echo"});
        ASSERT_EQ(peer->readLine(), "open 1");
    }
    else
    {
        peer = std::make_unique<Peer>(std::vector<std::string>{"server", channel.name(), "1", "echo"});
        ASSERT_EQ(peer->readLine(), "open 1");
        ASSERT_TRUE(heartBeatRuns(channel.name()));
        local = openOnBus(channel.name(), false, 1);
    }

    for (int round = 0; round < 3; ++round)
    {
        // All seven frames are handed over before the first echo is read, so they pile up in the
        // queues and the order has to survive that.
        for (const auto& sent : kFrames)
            ASSERT_TRUE(local->sendMessage(frame(sent.id, sent.extended, sent.length), 0));
        for (const auto& sent : kFrames)
        {
            Frame received;
            ASSERT_TRUE(local->getReceivedMessage(received, kGenerousMs)) << "round " << round;
            EXPECT_EQ(received->mId, sent.id);
            EXPECT_EQ(received->mExtended, sent.extended);
            // Each vector is as long as its frame, so this compares the length as well as the
            // content.
            EXPECT_EQ(bytes(*received), bytes(*frame(sent.id, sent.extended, sent.length)));
        }
    }
    // The end of its input makes the peer leave its command loop, close its adapter and exit.
    peer->closeInput();
    EXPECT_EQ(peer->readLine(), "closed");
    EXPECT_EQ(peer->wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Roles, IpcCanExchange, ::testing::Values(true, false),
    [](const auto& info) { return std::string(info.param ? "TestIsServer" : "TestIsClient"); });

TEST(IpcCanExchangeFilter, AFullMaskPassesOnlyItsIdentifierAndKindAndRefusedFramesFreeTheSlot)
{
    Channel channel;
    auto server = makeAdapter(channel.name(), true, 1);
    // Set before the open, so no frame can slip in ahead of the filter.
    ASSERT_TRUE(server->setAcceptanceFilter(0, 0x123, 0xFFFFFFFF, false));
    ASSERT_TRUE(server->open());
    ASSERT_TRUE(server->goBusOn());
    Peer peer({"client", channel.name(), "1", "quiet"});
    ASSERT_EQ(peer.readLine(), "open 1");

    // Refused: another identifier, the extended kind of the same number, one bit off.
    for (const auto* line : {"send 124 0 1", "send 123 1 2", "send 1123 1 3", "send 123 0 4", "send 122 0 5",
             "send 123 0 6"})
    {
        peer.writeLine(line);
        // The answer says that the peer's own adapter took the frame, not that the server let it
        // through.
        ASSERT_EQ(peer.readLine(), "sent 1") << line;
    }
    std::vector<unsigned int> lengths;
    Frame received;
    while (lengths.size() < 2 && server->getReceivedMessage(received, kGenerousMs))
    {
        EXPECT_EQ(received->mId, 0x123u);
        EXPECT_FALSE(received->mExtended);
        lengths.push_back(received->mLength);
    }
    // Each frame sent above has its own length, 1 to 6, which serves as a tag. Just the fourth and
    // the sixth are standard frames with identifier 0x123. They arrive after refused ones, so a
    // refused frame cannot have blocked the slot.
    EXPECT_EQ(lengths, (std::vector<unsigned int>{4, 6}));
    EXPECT_FALSE(server->getReceivedMessage(received, 100)) << "nothing refused comes later";
}

TEST(IpcCanExchangeQueues, BehindAPeerThatDoesNotReadOneFrameWaitsInTheSlotAndTheQueueHolds1024)
{
    Channel channel;
    TestSegment segment(channel.name(), {}); // never empties its slot
    auto client = openOnBus(channel.name(), false, 1);
    ASSERT_TRUE(client->sendMessage(frame(0x1, false, 1), 0));
    // Waits until the first frame has moved from the queue to the slot. Without this it could
    // still hold one of the 1024 places, and the last send of the loop below would fail.
    ASSERT_TRUE(eventually([&] { return segment.serverRead->full.load() == 1; }));
    for (int i = 0; i < 1024; ++i)
        ASSERT_TRUE(client->sendMessage(frame(0x2, false, 2), 0)) << i;
    EXPECT_FALSE(client->sendMessage(frame(0x3, false, 3), 0));
    // The slot still holds the first frame: the client does not overwrite one that has not been
    // taken.
    EXPECT_EQ(segment.serverRead->id, 0x1u);

    ASSERT_TRUE(client->goBusOff());
    EXPECT_EQ(client->getState(), 3);
    EXPECT_FALSE(client->sendMessage(frame(0x4, false, 4), 0));
}

TEST(IpcCanExchangeConfirmation, EveryWrittenFrameIsConfirmedOnceInOrderNoSoonerThanFiveMs)
{
    Channel channel;
    auto server = openOnBus(channel.name(), true, 1);
    Peer peer({"client", channel.name(), "1", "echo"});
    ASSERT_EQ(peer.readLine(), "open 1");

    // Sent at once: the peer's 1 ms polls let them out less than 5 ms apart.
    constexpr int kCount = 40;
    std::vector<Frame> sent;
    std::vector<Clock::time_point> sentAt;
    for (int i = 0; i < kCount; ++i)
    {
        sent.push_back(frame(0x200 + static_cast<unsigned int>(i), false, 8));
        // Read before the send, so the measured time can only come out longer than the true one
        // and a correct adapter cannot fail the 5 ms bound by a late clock reading.
        sentAt.push_back(Clock::now());
        ASSERT_TRUE(server->sendMessage(sent.back(), 0));
    }
    for (int i = 0; i < kCount; ++i)
    {
        Frame confirmed;
        ASSERT_TRUE(server->getSentMessage(confirmed, kGenerousMs)) << i;
        const auto confirmedAt = Clock::now();
        // Compares the pointers, so an equal copy would not do: the sender gets back the very
        // object it handed in.
        EXPECT_EQ(confirmed, sent[static_cast<std::size_t>(i)]) << "the frame itself, in order";
        EXPECT_GE(confirmedAt - sentAt[static_cast<std::size_t>(i)], std::chrono::milliseconds(5)) << i;
    }
    Frame extra;
    EXPECT_FALSE(server->getSentMessage(extra, 100)) << "each frame once";
    // Their echoes all came back, so each was written.
    for (int i = 0; i < kCount; ++i)
        ASSERT_TRUE(server->getReceivedMessage(extra, kGenerousMs)) << i;
}

} // namespace
} // namespace ipc_can_test
