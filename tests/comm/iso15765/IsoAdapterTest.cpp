/*
 * Drives the network layer through IsoFixture, with a scripted packet adapter below it, so the
 * test itself decides when a frame is confirmed, fails or arrives. A test builds a layer with
 * make, starts an operation with send, put or wait, and gets back a shared Outcome that the
 * handler fills in later. Handlers run only while the io_context is turned, so settle or runUntil
 * has to come between starting an operation and checking it. The call count is asserted before the
 * code or unit is read, as a handler that never ran leaves the unit null.
 */
#include "IsoFixture.h"

#include <boost/algorithm/string/predicate.hpp>

namespace
{
using IsoAdapter = IsoFixture;

// The source is kLocal throughout, so the target alone picks who answers: in these tests 14 is
// answered by the layer itself and 15 goes down to the packet adapter.
boost::shared_ptr<NetDataUnit> parameterRequest(unsigned char ta, const std::string& text)
{
    return NetDataUnit::getSharedInstance(NetDataUnit::ChangeParameterRequest, text, ta, kLocal);
}
} // namespace

TEST_F(IsoAdapter, MessageLongerThan4095BytesIsRefusedWithoutAFrame)
{
    make(64);
    // A first frame has 12 bits for the length, so 0xFFF = 4095 is the most it can announce and
    // 4096 is the first size over it.
    auto tooLong = send(pattern(4096));
    settle();
    ASSERT_EQ(tooLong->calls, 1);
    EXPECT_EQ(tooLong->code, systemCode(EMSGSIZE));
    EXPECT_FALSE(tooLong->unit);
    EXPECT_TRUE(packets->requests().empty());
    EXPECT_TRUE(logged("[NET15765-1]:Excessive packet size."));

    auto longest = send(pattern(4095));
    settle();
    ASSERT_EQ(packets->requests().size(), 1u);
    // 4095 is 0xFFF: the first byte is 0x10 | 0x0F = 0x1F and the second holds the low eight bits,
    // 0xFF.
    EXPECT_EQ(lastFrame()->mData[0], 0x1F);
    EXPECT_EQ(lastFrame()->mData[1], 0xFF);
    EXPECT_EQ(longest->calls, 0);
}

TEST_F(IsoAdapter, EmptyMessageIsRefusedWithoutAFrame)
{
    // No receiver takes a single frame of length 0, on classic CAN or CAN FD.
    for (unsigned int frameSize : {8u, 64u})
    {
        SCOPED_TRACE(frameSize);
        make(frameSize);
        auto empty = send(pattern(0));
        settle();
        ASSERT_EQ(empty->calls, 1);
        EXPECT_EQ(empty->code, systemCode(EINVAL));
        EXPECT_FALSE(empty->unit);
        EXPECT_TRUE(packets->requests().empty());
        EXPECT_TRUE(logged("[NET15765-1]:Empty message refused."));

        // The key stays free for the next message.
        auto next = send(pattern(1));
        settle();
        EXPECT_EQ(packets->requests().size(), 1u);
        EXPECT_EQ(next->calls, 0);
    }
}

TEST_F(IsoAdapter, OneMessageAtATimePerKeyAndKeysRunInParallel)
{
    make(8);
    // The key is the address pair. The first two messages share kPeer and kLocal and so collide,
    // while the third differs in its target alone.
    auto first = send(pattern(3), kPeer, kLocal);
    auto again = send(pattern(3), kPeer, kLocal);
    auto other = send(pattern(4), 0x02, kLocal);
    settle();
    ASSERT_EQ(again->calls, 1);
    EXPECT_EQ(again->code, systemCode(EAGAIN));
    EXPECT_FALSE(again->unit);
    EXPECT_TRUE(logged("[NET15765-1]:Transmit for this already pending."));
    ASSERT_EQ(packets->requests().size(), 2u) << "the other key's frame goes out at once";
    EXPECT_EQ(packets->requests()[1]->mTA, 0x02);

    // Index 1 confirms the later frame first, to show that each confirmation finds its message by
    // address and not by sending order.
    ASSERT_TRUE(packets->confirm(
        success(), PacketDataUnit::getSharedInstance(PacketDataUnit::Confirmation, PacketDataUnit::Ok, 0x02, kLocal),
        1));
    settle();
    expectConfirmation(*other, NetDataUnit::Ok, 0x02, kLocal);
    ASSERT_TRUE(packets->confirm(
        success(), PacketDataUnit::getSharedInstance(PacketDataUnit::Confirmation, PacketDataUnit::Ok, kPeer, kLocal)));
    settle();
    expectConfirmation(*first, NetDataUnit::Ok, kPeer, kLocal);

    // Once confirmed, the key takes the next message.
    auto next = send(pattern(3), kPeer, kLocal);
    settle();
    // The list keeps confirmed frames too: one each from first, other and next makes three, and
    // the refused message added none.
    EXPECT_EQ(packets->requests().size(), 3u);
    EXPECT_EQ(next->calls, 0);
}

TEST_F(IsoAdapter, ParameterRequestToTheLayerItselfIsRefused)
{
    for (const std::string& text :
         {std::string(R"({"param":"stmin","value":0})"), std::string("not json {"), std::string()})
    {
        SCOPED_TRACE(text);
        make(8);
        auto outcome = put(parameterRequest(14, text));
        settle();
        ASSERT_EQ(outcome->calls, 1);
        // This refusal comes back as a unit with result Error and a clear code, unlike the size
        // and busy refusals, which set a code and carry no unit. A caller has to check both.
        EXPECT_FALSE(outcome->code);
        ASSERT_TRUE(outcome->unit);
        EXPECT_EQ(outcome->unit->mType, NetDataUnit::ChangeParameterConfirmation);
        EXPECT_EQ(outcome->unit->mResult, NetDataUnit::Error);
        EXPECT_EQ(outcome->unit->mTA, 14);
        EXPECT_EQ(outcome->unit->mSA, kLocal);
        EXPECT_TRUE(packets->requests().empty());
    }
}

TEST_F(IsoAdapter, ParameterRequestForThePacketAdapterIsPassedDown)
{
    const std::string text = R"({"param":"baudrate","value":500000})";
    // The result from below is translated into the layer's own enum, and even an Error leaves the
    // code clear.
    for (auto result : {PacketDataUnit::Ok, PacketDataUnit::Error})
    {
        make(8);
        auto outcome = put(parameterRequest(15, text));
        settle();
        ASSERT_EQ(packets->requests().size(), 1u);
        EXPECT_EQ(lastFrame()->mType, PacketDataUnit::ChangeParameterRequest);
        EXPECT_EQ(lastFrame()->getDataAsString(), text);
        EXPECT_EQ(lastFrame()->mTA, 15);
        ASSERT_TRUE(packets->confirm(success(), PacketDataUnit::getSharedInstance(
                                                    PacketDataUnit::ChangeParameterConfirmation, result, 15, kLocal)));
        settle();
        ASSERT_EQ(outcome->calls, 1);
        EXPECT_FALSE(outcome->code);
        ASSERT_TRUE(outcome->unit);
        EXPECT_EQ(outcome->unit->mType, NetDataUnit::ChangeParameterConfirmation);
        EXPECT_EQ(outcome->unit->mResult, result == PacketDataUnit::Ok ? NetDataUnit::Ok : NetDataUnit::Error);
    }

    make(8);
    auto aborted = put(parameterRequest(15, text));
    settle();
    // A failure code from below, in contrast, goes up unchanged and without a unit.
    ASSERT_TRUE(packets->confirm(boost::asio::error::operation_aborted, nullptr));
    settle();
    ASSERT_EQ(aborted->calls, 1);
    EXPECT_EQ(aborted->code, boost::asio::error::operation_aborted);
    EXPECT_FALSE(aborted->unit);
    EXPECT_TRUE(logged("[NET15765-1]:Operation aborted."));
}

TEST_F(IsoAdapter, QueuedMessagesAreHandedOutInArrivalOrder)
{
    make(8);
    // The wait has to come first because it starts the listening that feed insists on. It takes
    // A1, while A2 and A3 find no wait and are queued. A2 has another sender, so the order holds
    // across senders.
    auto first = wait(0);
    settle();
    feed({0x01, 0xA1});
    feed({0x01, 0xA2}, kLocal, 0x02);
    feed({0x01, 0xA3});
    ASSERT_EQ(first->calls, 1);
    EXPECT_EQ(first->unit->mData, Bytes{0xA1});
    for (unsigned char expected : {0xA2, 0xA3})
    {
        auto next = wait(0);
        settle();
        ASSERT_EQ(next->calls, 1) << "a queued message completes the wait at once";
        EXPECT_EQ(next->unit->mData, Bytes{expected});
    }
}

TEST_F(IsoAdapter, NewWaitEndsThePendingOneWithWhatTheQueueHolds)
{
    // Oldest queued unit: the first wait is still pending when two messages arrive in one go.
    make(8);
    auto started = wait(0);
    settle();
    feed({0x01, 0xB1});
    ASSERT_EQ(started->calls, 1);

    // Nothing queued: error 110.
    auto pending = wait(0);
    settle();
    auto newer = wait(0);
    settle();
    ASSERT_EQ(pending->calls, 1);
    EXPECT_EQ(pending->code, systemCode(ETIMEDOUT));
    EXPECT_EQ(newer->calls, 0);

    // A stored packet-level error, handed out once.
    ASSERT_TRUE(packets->indicate(systemCode(ECONNRESET), nullptr));
    settle();
    ASSERT_EQ(newer->calls, 1);
    EXPECT_EQ(newer->code, systemCode(ECONNRESET));
    EXPECT_TRUE(logged("[NET15765-1]:packetIndicationHandler: Connection reset."));
    // The error was used up by the previous wait, so this one stays pending, with a single read
    // open below.
    auto afterError = wait(0);
    settle();
    EXPECT_EQ(afterError->calls, 0) << "listening started again";
    EXPECT_EQ(packets->pendingIndications(), 1u);
    feed({0x01, 0xB2});
    ASSERT_EQ(afterError->calls, 1);
    EXPECT_FALSE(afterError->code);
}

TEST_F(IsoAdapter, StoredErrorGoesToTheWaitThatANewerOneEnds)
{
    make(8);
    send(pattern(3)); // listening starts with the put
    settle();
    // No wait is pending here, so the error is stored. The next wait does not receive it at once;
    // it gets it only when a further wait ends it, in place of the usual ETIMEDOUT.
    ASSERT_TRUE(packets->indicate(systemCode(EAGAIN), nullptr));
    settle();
    EXPECT_TRUE(logged("[NET15765-1]:packetIndicationHandler: Try again."));
    auto first = wait(0);
    settle();
    EXPECT_EQ(first->calls, 0);
    auto second = wait(0);
    settle();
    ASSERT_EQ(first->calls, 1);
    EXPECT_EQ(first->code, systemCode(EAGAIN));
    EXPECT_EQ(second->calls, 0);
}

TEST_F(IsoAdapter, ListeningRestartedByAWaitDropsMessagesQueuedBefore)
{
    make(8);
    send(pattern(3)); // listening starts with the put
    settle();
    // C1 is queued as no wait is pending, then the error ends the listening. The wait that starts
    // it again clears the queue, so only C2 can complete it.
    feed({0x01, 0xC1});
    ASSERT_TRUE(packets->indicate(systemCode(EAGAIN), nullptr));
    settle();
    auto outcome = wait(0);
    settle();
    EXPECT_EQ(outcome->calls, 0) << "the message of the earlier listening period is gone";
    feed({0x01, 0xC2});
    ASSERT_EQ(outcome->calls, 1);
    EXPECT_EQ(outcome->unit->mData, Bytes{0xC2});
}

TEST_F(IsoAdapter, WaitWithATimeoutEndsWith110)
{
    make(8);
    auto outcome = wait(20);
    // settle would return before the 20 ms are over, since it runs only what is ready; runUntil
    // also waits for timers.
    ASSERT_TRUE(runUntil([&] { return outcome->calls > 0; }));
    EXPECT_EQ(outcome->code, systemCode(ETIMEDOUT));
    EXPECT_TRUE(logged("[NET15765-2]:NDU indication deadline - no data."));
}

TEST_F(IsoAdapter, FrameGoesToTheTransmitSessionOnlyWhileItWaitsForAFlowControl)
{
    make(8);
    auto message = send(pattern(3));
    settle();
    auto indication = wait(0);
    settle();
    // A single-frame message waits for no flow control: the peer's answer is a message of its own.
    feed({0x02, 0x7E, 0x00});
    ASSERT_EQ(indication->calls, 1);
    // The leading 0x02 is the single frame's length, so just the two bytes after it come up as
    // data.
    EXPECT_EQ(indication->unit->mData, (Bytes{0x7E, 0x00}));
    EXPECT_TRUE(logged("[NET15765-3]:PDU rejected by transmit session - meant for receive."));
    EXPECT_EQ(message->calls, 0);
}

TEST_F(IsoAdapter, LogLinesCarryTheirLevelAndLevelZeroLogsNothing)
{
    make(8, 1);
    // With 8-byte frames, 20 bytes take a first frame with 6 and two consecutive frames with 7
    // each, hence three confirmations. The flow control 30 00 00 after the first frame allows the
    // rest without a further flow control or a gap.
    auto outcome = send(pattern(20));
    settle();
    confirmFrame();
    feed({0x30, 0x00, 0x00});
    confirmFrame();
    confirmFrame();
    expectConfirmation(*outcome, NetDataUnit::Ok, kPeer, kLocal);
    ASSERT_FALSE(logLines.empty());
    for (const std::string& line : logLines)
    {
        EXPECT_TRUE(boost::starts_with(line, "[NET15765-1]:")) << line;
    }
    EXPECT_TRUE(logged("[NET15765-1]:NDU: " + unitText(outcome->unit)));

    make(8, 0);
    // Clearing has to follow make, which cancels the previous layer; that one still logs at level
    // 1 into the same list.
    logLines.clear();
    auto quiet = send(pattern(20));
    settle();
    ASSERT_TRUE(packets->confirm(systemCode(EIO), nullptr));
    settle();
    net->cancel();
    EXPECT_EQ(quiet->calls, 1);
    EXPECT_TRUE(logLines.empty());
    EXPECT_TRUE(packets->hasLogHandler()) << "the packet adapter gets the handler with its own level";
}
