#include "IsoFixture.h"

using IsoCancel = IsoFixture;

TEST_F(IsoCancel, PendingWaitCompletesOnceAndTheIoContextRunsDry)
{
    make(8);
    auto indication = wait(0);
    settle();
    auto inFlight = send(pattern(30)); // first frame in flight, N_As and N_Bs running
    auto waiting = send(pattern(20), 0x02);
    settle();
    ASSERT_TRUE(packets->confirm(
        success(), PacketDataUnit::getSharedInstance(PacketDataUnit::Confirmation, PacketDataUnit::Ok, 0x02, kLocal),
        1)); // this one now waits for its flow control
    settle();
    feed({0x10, 0x14, 1, 2, 3, 4, 5, 6}, kLocal, 0x03); // a receive session with its flow control in flight
    ASSERT_EQ(packets->pendingRequests(), 2u);

    net->cancel();
    EXPECT_TRUE(logged("[NET15765-1]:Cancel has been scheduled"));
    ASSERT_TRUE(runDry()) << "nothing may keep the io_context busy after cancel";
    EXPECT_TRUE(net->isCanceled());
    EXPECT_TRUE(logged("[NET15765-1]:Canceled"));
    ASSERT_EQ(indication->calls, 1);
    EXPECT_EQ(indication->code, systemCode(ETIMEDOUT)) << "nothing queued and no error stored yet";
    EXPECT_EQ(inFlight->calls, 0) << "a message in flight ends silently";
    EXPECT_EQ(waiting->calls, 0);

    // A second cancel does nothing; a put after cancel is dropped without a call.
    logLines.clear();
    net->cancel();
    const std::size_t framesAtCancel = packets->requests().size();
    auto late = send(pattern(3), 0x04);
    ASSERT_TRUE(runDry());
    EXPECT_EQ(late->calls, 0);
    EXPECT_EQ(packets->requests().size(), framesAtCancel);
    EXPECT_EQ(packets->cancelCalls(), 1);
    EXPECT_TRUE(logLines.empty());

    // A wait after cancel ends with the packet adapter's abort, without spinning.
    auto after = wait(0);
    ASSERT_TRUE(runDry());
    ASSERT_EQ(after->calls, 1);
    EXPECT_EQ(after->code, boost::asio::error::operation_aborted);
}

TEST_F(IsoCancel, PendingWaitGetsAQueuedMessage)
{
    make(8);
    auto first = wait(0);
    settle();
    feed({0x01, 0x11});
    feed({0x01, 0x22});
    ASSERT_EQ(first->calls, 1);
    auto second = wait(0);
    settle();
    ASSERT_EQ(second->calls, 1);
    auto pending = wait(0);
    settle();
    feed({0x01, 0x33});
    ASSERT_EQ(pending->calls, 1);
    EXPECT_EQ(pending->unit->mData, Bytes{0x33});
}
