/*
 * Pins down what happens to handlers when the layer or the packet adapter below it is cancelled,
 * fails or is destroyed. The tests queue operations, let settle() carry them to the scripted
 * adapter, then cancel and call runDry(), which succeeds only if no timer or listener is left on
 * the io_context. After a cancel, a new wait is answered with operation_aborted, while a new
 * request is dropped without a call. The code a pending wait gets depends on the duplex mode and
 * on which layer was cancelled.
 */
#include "NoNetFixture.h"

#include <memory>

using NoNetCancel = NoNetFixture;

TEST_F(NoNetCancel, EveryPendingOperationEndsOnceAndTheIoContextRunsDry)
{
    make(true);
    auto request = put(NoNetFixture::request(1, 2));
    auto parameter = put(NetDataUnit::getSharedInstance(NetDataUnit::ChangeParameterRequest,
                                                        std::string(R"({"param":"baudrate","value":1})"), 1, 2));
    auto indication = wait(0);
    settle();
    // The parameter change counts as a request here, so both puts are in the packet adapter when
    // the cancel comes.
    ASSERT_EQ(packets->pendingRequests(), 2u);

    net->cancel();
    EXPECT_TRUE(logged("[NONET1]:Cancel has been scheduled"));
    ASSERT_TRUE(runDry()) << "nothing may keep the io_context busy after cancel";
    EXPECT_TRUE(net->isCanceled());
    EXPECT_TRUE(logged("[NONET1]:Canceled"));

    EXPECT_EQ(request->calls, 1);
    EXPECT_EQ(request->code, boost::asio::error::operation_aborted);
    EXPECT_EQ(parameter->calls, 1);
    EXPECT_EQ(parameter->code, boost::asio::error::operation_aborted);
    EXPECT_EQ(indication->calls, 1);
    EXPECT_EQ(indication->code, boost::asio::error::timed_out) << "the deadline step runs with nothing buffered";

    // A second cancel does nothing.
    logLines.clear();
    net->cancel();
    EXPECT_TRUE(runDry());
    // The second cancel is not passed down to the packet adapter, and the three handlers keep
    // their single call.
    EXPECT_EQ(packets->cancelCalls(), 1);
    EXPECT_TRUE(logLines.empty());
    EXPECT_EQ(request->calls + parameter->calls + indication->calls, 3);
}

TEST_F(NoNetCancel, FullDuplexWaitAfterCancelGetsAbortedWithoutSpinning)
{
    make(true);
    wait(0);
    settle();
    packets->indicate(success(), PacketDataUnit::getSharedInstance(PacketDataUnit::Indication, 1, 2));
    settle();
    net->cancel();
    ASSERT_TRUE(runDry());
    // The indication above was answered and listening went on, so this count already includes the
    // renewed listener.
    const std::size_t waitsAtCancel = packets->indicationWaits().size();

    // Zero sets no deadline and 10 sets a short one; after a cancel both have to end the same way.
    for (unsigned int timeout : {0u, 10u})
    {
        auto late = wait(timeout);
        ASSERT_TRUE(runDry()) << timeout;
        ASSERT_EQ(late->calls, 1) << timeout;
        EXPECT_EQ(late->code, boost::asio::error::operation_aborted) << timeout;
        EXPECT_FALSE(late->unit);
    }
    // The two late waits may add one packet-level wait between them, not one apiece.
    EXPECT_LE(packets->indicationWaits().size(), waitsAtCancel + 1) << "no listening after cancel";
}

TEST_F(NoNetCancel, HalfDuplexWaitAfterCancelGetsAbortedAndTheIoContextRunsDry)
{
    make(false);
    auto pending = wait(100);
    settle();
    net->cancel();
    ASSERT_TRUE(runDry());
    ASSERT_EQ(pending->calls, 1);
    // In half duplex the packet adapter's own code reaches the handler, so this is
    // operation_aborted, where a full-duplex wait gets timed_out.
    EXPECT_EQ(pending->code, boost::asio::error::operation_aborted);

    auto late = wait(100);
    ASSERT_TRUE(runDry());
    ASSERT_EQ(late->calls, 1);
    EXPECT_EQ(late->code, boost::asio::error::operation_aborted);
}

TEST_F(NoNetCancel, RequestAfterCancelIsDiscardedAndItsHandlerReleased)
{
    make(true);
    net->cancel();
    ASSERT_TRUE(runDry());

    // The handler holds a copy of the token. Once the test drops its own, watch expires exactly
    // when the last copy of the handler is destroyed.
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    bool called = false;
    net->asyncPutRequest(request(1, 2), [token, &called](const boost::system::error_code&,
                                                         boost::shared_ptr<NetDataUnit>) { called = true; });
    token.reset();
    ASSERT_TRUE(runDry());
    EXPECT_FALSE(called);
    EXPECT_TRUE(watch.expired()) << "the handler is released, not kept";
    EXPECT_TRUE(packets->requests().empty());
}

TEST_F(NoNetCancel, PacketAdapterCancelledElsewhereStopsListening)
{
    // The cancelled flag lives in the shared bridge, so a packet adapter can be cancelled without this layer.
    make(true);
    auto pending = wait(0);
    settle();
    packets->cancel();
    ASSERT_TRUE(runDry()) << "the aborted listener is not re-armed";
    ASSERT_EQ(pending->calls, 1);
    // The listener's abort is passed to the pending wait, unlike net->cancel(), which ends such a
    // wait through its deadline step with timed_out.
    EXPECT_EQ(pending->code, boost::asio::error::operation_aborted);
    EXPECT_EQ(packets->indicationWaits().size(), 1u);
}

TEST_F(NoNetCancel, DestroyingTheLayerReleasesHandlersUncalled)
{
    make(true);
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    bool called = false;
    net->asyncPutRequest(request(1, 2), [token, &called](const boost::system::error_code&,
                                                         boost::shared_ptr<NetDataUnit>) { called = true; });
    token.reset();
    // Runs the ready steps first, so the request is in the packet adapter and no step of the layer
    // is queued when it is destroyed.
    settle();
    ASSERT_EQ(packets->pendingRequests(), 1u);
    net.reset();
    // The scripted adapter was owned by the layer, so this pointer must not outlive it.
    packets = nullptr;
    EXPECT_TRUE(runDry());
    EXPECT_FALSE(called);
    EXPECT_TRUE(watch.expired());
}

TEST_F(NoNetCancel, DestroyAfterCancelAndARunThatReturned)
{
    make(true);
    put(request(1, 2));
    wait(0);
    settle();
    net->cancel();
    ASSERT_TRUE(runDry());
    net.reset();
    // Running again after the destruction shows that no leftover step still uses the layer.
    EXPECT_TRUE(runDry());
}

// A packet adapter that fails every operation with one code: every handler is called exactly once.
TEST_F(NoNetCancel, FailingPacketAdapterNeverDoublesOrLosesAHandler)
{
    const int codes[] = {11, 14, 90, 104, 110, 125};
    for (bool fullDuplex : {false, true})
    {
        for (int value : codes)
        {
            const auto code = systemCode(value);
            SCOPED_TRACE(std::string(fullDuplex ? "full duplex, code " : "half duplex, code ") + std::to_string(value));
            make(fullDuplex);
            packets->failEverything(code);
            auto request = put(NoNetFixture::request(1, 2));
            auto parameter =
                put(NetDataUnit::getSharedInstance(NetDataUnit::ChangeParameterRequest, std::string("{}"), 1, 2));
            // The 1 ms deadline matters in full duplex, where a failure may just be stored until
            // the deadline; with 0 the wait could stay pending.
            auto indication = wait(1);
            ASSERT_TRUE(runUntil([&] { return request->calls && parameter->calls && indication->calls; }));
            // The three handlers have been called by now, so a cancel that called one again would
            // raise its count to 2.
            net->cancel();
            ASSERT_TRUE(runDry());
            for (const auto& outcome : {request, parameter, indication})
            {
                EXPECT_EQ(outcome->calls, 1);
                EXPECT_EQ(outcome->code, code);
                EXPECT_FALSE(outcome->unit);
            }
            auto late = wait(1);
            ASSERT_TRUE(runDry());
            EXPECT_EQ(late->calls, 1);
            EXPECT_EQ(late->code, boost::asio::error::operation_aborted);
        }
    }
}
