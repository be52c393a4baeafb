/*
 * Checks the in-process bus itself: which lengths a channel takes, who gets a frame, and what
 * closing an endpoint does. Each test sends on a fresh bus, then looks at the peers' receive
 * queues and at the sender's own sent queue, where a taken frame comes back as an echo.
 */
#include "comm/support/InProcessCanBus.h"

#include <gtest/gtest.h>

namespace
{
struct LengthCase
{
    bool canFd;
    unsigned int length;
    bool taken;
};

class InProcessCanBusLengths : public ::testing::TestWithParam<LengthCase>
{
};

TEST_P(InProcessCanBusLengths, ChannelTakesOnlyLengthsItCanSend)
{
    InProcessCanBus bus;
    auto sender = bus.makeEndpoint("sender", GetParam().canFd);
    auto receiver = bus.makeEndpoint("receiver", GetParam().canFd);
    EXPECT_EQ(sender->sendMessage(CanMessage::getSharedInstance(0x100, GetParam().length, false), 1), GetParam().taken);
    EXPECT_EQ(receiver->numReceivedMessagesAvailable(), GetParam().taken ? 1 : 0);
    EXPECT_EQ(sender->numSentMessagesAvailable(), GetParam().taken ? 1 : 0);
    std::string reason;
    // Starts at -1 so that the later check for 0 proves the call wrote it.
    int extra = -1;
    sender->getErrorDescription(sender->getErrorCode(), reason, &extra);
    EXPECT_EQ(reason.empty(), GetParam().taken);
    EXPECT_EQ(extra, 0);
}

// Classic channels stop at 8 bytes. CAN FD has no length between 8 and 12, so 9 is refused there
// too, while 12 and 64 pass.
INSTANTIATE_TEST_SUITE_P(Channels, InProcessCanBusLengths,
                         ::testing::Values(LengthCase{false, 8, true}, LengthCase{false, 9, false},
                                           LengthCase{false, 64, false}, LengthCase{true, 12, true},
                                           LengthCase{true, 9, false}, LengthCase{true, 64, true}));

TEST(InProcessCanBus, FrameReachesEveryOtherEndpointAsACopy)
{
    InProcessCanBus bus;
    auto a = bus.makeEndpoint("a");
    auto b = bus.makeEndpoint("b");
    auto c = bus.makeEndpoint("c");
    auto frame = CanMessage::getSharedInstance(0x7E0, 1, false);
    frame->mData[0] = 1;
    ASSERT_TRUE(a->sendMessage(frame, 1));
    // Changed after sending: a receiver that still reads 1 must hold a copy, not the sender's
    // frame.
    frame->mData[0] = 2;
    boost::shared_ptr<CanMessage> atB, atC, echo;
    ASSERT_TRUE(b->getReceivedMessage(atB, 0));
    ASSERT_TRUE(c->getReceivedMessage(atC, 0));
    ASSERT_TRUE(a->getSentMessage(echo, 0));
    EXPECT_EQ(atB->mData[0], 1);
    EXPECT_NE(atB, atC);
    EXPECT_EQ(echo->mId, 0x7E0u);
    // The sender sees its own frame as an echo, not as a received frame.
    EXPECT_FALSE(a->getReceivedMessage(echo, 0));
}

TEST(InProcessCanBus, ClosedEndpointNeitherSendsNorReceives)
{
    InProcessCanBus bus;
    auto a = bus.makeEndpoint("a");
    auto b = bus.makeEndpoint("b");
    b->close();
    EXPECT_EQ(b->getState(), 0);
    EXPECT_FALSE(b->sendMessage(CanMessage::getSharedInstance(1, 1, false), 1));
    // The send succeeds even though the one other endpoint is closed.
    ASSERT_TRUE(a->sendMessage(CanMessage::getSharedInstance(1, 1, false), 1));
    boost::shared_ptr<CanMessage> frame;
    EXPECT_FALSE(b->getReceivedMessage(frame, 1));
    b->open();
    // Opening again does not bring back the frame sent while the endpoint was closed.
    EXPECT_EQ(b->numReceivedMessagesAvailable(), 0);
}
} // namespace
