/*
 * Tests a bridge that turns the blocking calls of a CAN port into asynchronous reads and writes on
 * one io_context. The blocking work runs on other threads in slices of at most 10 ms, so that a
 * deadline or a cancel takes effect soon, and the handlers run on the thread that runs the owner.
 * A write succeeds once the port confirms a frame with the same identifier. The tests start
 * operations, run the owner until no work is left, and then look at the outcomes and at the calls
 * the endpoint counted.
 */
#include "comm/can_bridge/CanBridge.h"
#include "comm/support/InProcessCanBus.h"
#include "CanDeadlineIn.h"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <thread>
#include <vector>

namespace
{
using Mode = InProcessCanEndpoint::SendMode;

// Held in an optional that stays empty until the handler has run; the thread shows where it ran.
struct ReadOutcome
{
    boost::system::error_code code;
    boost::shared_ptr<CanMessage> frame;
    std::thread::id thread;
};

struct WriteOutcome
{
    boost::system::error_code code;
    std::thread::id thread;
};

// The length is the payload's size, so the payload must fit into the frame's mData.
boost::shared_ptr<CanMessage> frameOf(unsigned int id, std::vector<unsigned char> payload, bool extended = false)
{
    auto frame = CanMessage::getSharedInstance(id, static_cast<unsigned int>(payload.size()), extended);
    std::copy(payload.begin(), payload.end(), frame->mData);
    return frame;
}

// One owner io_context, run on the test's thread, with a bridge on a host endpoint and a peer on the bus.
class CanBridgeTest : public ::testing::Test
{
protected:
    CanBridgeTest()
        : host(bus.makeEndpoint("host")), peer(bus.makeEndpoint("peer")), bridge(boost::make_shared<CanBridge>(owner))
    {
        bridge->setAdapter(host);
    }

    // The handler writes through the reference, so the outcome must live until the owner has run.
    void read(CanDeadline deadline, std::optional<ReadOutcome>& outcome)
    {
        bridge->asyncRead(deadline, [&outcome](const boost::system::error_code& code, boost::shared_ptr<CanMessage> frame)
                          { outcome = ReadOutcome{code, std::move(frame), std::this_thread::get_id()}; });
    }

    void write(boost::shared_ptr<CanMessage> frame, CanDeadline deadline, std::optional<WriteOutcome>& outcome)
    {
        bridge->asyncWrite(std::move(frame), deadline, [&outcome](const boost::system::error_code& code)
                           { outcome = WriteOutcome{code, std::this_thread::get_id()}; });
    }

    // Members are destroyed in reverse order, so the bridge goes before the endpoints, the bus and
    // the io_context it refers to.
    boost::asio::io_context owner;
    InProcessCanBus bus;
    boost::shared_ptr<InProcessCanEndpoint> host;
    boost::shared_ptr<InProcessCanEndpoint> peer;
    boost::shared_ptr<CanBridge> bridge;
};

TEST_F(CanBridgeTest, WithoutAdapterEverythingEndsWithAbortAtOnce)
{
    bridge->setAdapter(boost::shared_ptr<CanAdapter>());
    std::optional<ReadOutcome> readOutcome;
    std::optional<WriteOutcome> writeOutcome;
    read(kNoCanDeadline, readOutcome);
    write(frameOf(0x100, {1}), kNoCanDeadline, writeOutcome);
    // Never inside the start call.
    EXPECT_FALSE(readOutcome);
    EXPECT_FALSE(writeOutcome);
    owner.run();
    ASSERT_TRUE(readOutcome && writeOutcome);
    EXPECT_EQ(readOutcome->code, boost::asio::error::operation_aborted);
    EXPECT_FALSE(readOutcome->frame);
    EXPECT_EQ(writeOutcome->code, boost::asio::error::operation_aborted);
    // Without an adapter no call reaches the port that was attached before.
    EXPECT_TRUE(host->receiveTimeouts().empty());
}

struct ConfirmCase
{
    Mode mode;
    int expected;
};

class CanBridgeConfirmation : public CanBridgeTest, public ::testing::WithParamInterface<ConfirmCase>
{
};

// The frame goes to the peer in both modes; what differs is the identifier in the confirmation.
// Sent as 0x7E0 and confirmed as 0x7E8, the write ends with the system error value 14, although
// the frame is out.
TEST_P(CanBridgeConfirmation, ComparesTheConfirmedIdentifier)
{
    host->setSendMode(GetParam().mode);
    host->setEchoIdentifier(0x7E8);
    std::optional<WriteOutcome> outcome;
    write(frameOf(0x7E0, {1, 2, 3}), kNoCanDeadline, outcome);
    owner.run();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->code.value(), GetParam().expected);
    EXPECT_EQ(outcome->code.category(), boost::system::system_category());
    ASSERT_EQ(peer->numReceivedMessagesAvailable(), 1);
}

INSTANTIATE_TEST_SUITE_P(Modes, CanBridgeConfirmation,
                         ::testing::Values(ConfirmCase{Mode::Confirm, 0}, ConfirmCase{Mode::ConfirmWithOtherId, 14}));

// The least number of offers expected before the deadline: a port that refuses is asked again, a
// port that took the frame may be asked just once.
struct StuckCase
{
    Mode mode;
    std::size_t minimumSendCalls;
};

class CanBridgeStuckFrame : public CanBridgeTest, public ::testing::WithParamInterface<StuckCase>
{
};

TEST_P(CanBridgeStuckFrame, EndsAtTheDeadlineAndTheNextWriteGoesOut)
{
    host->setSendMode(GetParam().mode);
    std::optional<WriteOutcome> stuck;
    // Several 10 ms slices even when the worker starts late: the deadline runs from here, not from its start.
    write(frameOf(0x7E0, {1}), deadlineIn(std::chrono::milliseconds(400)), stuck);
    owner.run();
    ASSERT_TRUE(stuck);
    EXPECT_EQ(stuck->code, boost::asio::error::timed_out);
    EXPECT_GE(host->sendCalls(), GetParam().minimumSendCalls);
    // The deadline is 400 ms away, yet no single call may block longer than a slice.
    for (unsigned int timeout : host->sendTimeouts())
        EXPECT_LE(timeout, 10u);

    host->setSendMode(Mode::Confirm);
    std::optional<WriteOutcome> next;
    write(frameOf(0x7E1, {2}), kNoCanDeadline, next);
    // run() returned because no work was left, which stops the io_context; without restart() the
    // next run() would return at once.
    owner.restart();
    owner.run();
    ASSERT_TRUE(next);
    EXPECT_FALSE(next->code);
    boost::shared_ptr<CanMessage> received;
    ASSERT_TRUE(peer->getReceivedMessage(received, 0));
    // The peer gets the new frame and not the stuck one.
    EXPECT_EQ(received->mId, 0x7E1u);
}

// A frame never taken is offered in every slice; a taken one is offered once and then waited for.
INSTANTIATE_TEST_SUITE_P(Modes, CanBridgeStuckFrame,
                         ::testing::Values(StuckCase{Mode::NeverTake, 2}, StuckCase{Mode::TakeNeverConfirm, 1}));

TEST_F(CanBridgeTest, TakenButUnconfirmedFrameIsOfferedOnce)
{
    host->setSendMode(Mode::TakeNeverConfirm);
    std::optional<WriteOutcome> outcome;
    // Several slices even when the worker starts late, each of which could offer the frame again.
    write(frameOf(0x7E0, {1}), deadlineIn(std::chrono::milliseconds(300)), outcome);
    owner.run();
    EXPECT_EQ(outcome->code, boost::asio::error::timed_out);
    // Exactly one offer, since a second could put the frame on the bus twice. After it the bridge
    // only asks for the confirmation until the deadline.
    EXPECT_EQ(host->sendCalls(), 1u);
    EXPECT_FALSE(host->sentTimeouts().empty());
}

TEST_F(CanBridgeTest, ReadOnASilentBusTimesOutAtItsDeadline)
{
    std::optional<ReadOutcome> outcome;
    const auto start = std::chrono::steady_clock::now();
    read(deadlineIn(std::chrono::milliseconds(100)), outcome);
    owner.run();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->code, boost::asio::error::timed_out);
    EXPECT_FALSE(outcome->frame);
    // The last slice is cut to whole milliseconds, so the read may end up to 1 ms before its deadline.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(99));
    for (unsigned int timeout : host->receiveTimeouts())
        EXPECT_LE(timeout, 10u);
}

TEST_F(CanBridgeTest, CancelEndsAWaitingReadWithAbort)
{
    std::optional<ReadOutcome> outcome;
    read(kNoCanDeadline, outcome);
    // The test still holds the endpoint, so only the flag can stop the read.
    boost::asio::post(owner, [this] { bridge->cancel(); });
    // run() comes back only because the read ended: it has no deadline and the bus is silent.
    owner.run();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->code, boost::asio::error::operation_aborted);
    EXPECT_TRUE(bridge->isCanceled());
    // Cancel also detaches the port, which takes a new setAdapter to undo.
    EXPECT_FALSE(bridge->getAdapter());

    // Attaching a port again clears the flag.
    bridge->setAdapter(host);
    EXPECT_FALSE(bridge->isCanceled());
}

// The read has no deadline and its answer is sent by the write's handler, so one shared worker
// would hang here: the read would block the write that has to release it.
TEST_F(CanBridgeTest, ReadAndWriteRunAtOnceWithHandlersOnTheOwner)
{
    std::optional<ReadOutcome> readOutcome;
    std::optional<WriteOutcome> writeOutcome;
    read(kNoCanDeadline, readOutcome);
    bridge->asyncWrite(frameOf(0x7E0, {0xAA}), kNoCanDeadline,
                       [&](const boost::system::error_code& code)
                       {
                           writeOutcome = WriteOutcome{code, std::this_thread::get_id()};
                           // The read is still waiting on the other thread; the peer answers only now.
                           EXPECT_FALSE(readOutcome);
                           peer->sendMessage(frameOf(0x7E8, {0x55, 0x66}), 10);
                       });
    owner.run();
    ASSERT_TRUE(readOutcome && writeOutcome);
    EXPECT_FALSE(writeOutcome->code);
    EXPECT_FALSE(readOutcome->code);
    ASSERT_TRUE(readOutcome->frame);
    EXPECT_EQ(readOutcome->frame->mId, 0x7E8u);
    EXPECT_EQ(readOutcome->frame->mLength, 2u);
    EXPECT_EQ(readOutcome->frame->mData[1], 0x66);
    EXPECT_EQ(readOutcome->thread, std::this_thread::get_id());
    EXPECT_EQ(writeOutcome->thread, std::this_thread::get_id());
}

TEST_F(CanBridgeTest, WritesStartedTogetherAreEachConfirmed)
{
    // Sized before the first write, because the handlers keep references to the elements and a
    // growing vector would move them.
    std::vector<std::optional<WriteOutcome>> outcomes(4);
    for (unsigned int i = 0; i < outcomes.size(); ++i)
        write(frameOf(0x700 + i, {static_cast<unsigned char>(i)}), kNoCanDeadline, outcomes[i]);
    owner.run();
    for (const auto& outcome : outcomes)
    {
        ASSERT_TRUE(outcome);
        EXPECT_FALSE(outcome->code);
    }
    // The frames go out in the order in which the writes were started, 0x700 to 0x703.
    const auto frames = host->transmittedFrames();
    ASSERT_EQ(frames.size(), 4u);
    for (unsigned int i = 0; i < frames.size(); ++i)
        EXPECT_EQ(frames[i]->mId, 0x700 + i);
}

// The handler must still be called after the bridge is gone: destruction ends the read, and the
// owner, which outlives the bridge, delivers the abort.
TEST_F(CanBridgeTest, DestroyingTheBridgeEndsAWaitingReadAndJoinsItsThreads)
{
    std::optional<ReadOutcome> outcome;
    read(kNoCanDeadline, outcome);
    // Only a read that has started is completed; one still queued would be dropped uncalled.
    while (host->receiveTimeouts().empty())
        std::this_thread::yield();
    bridge.reset();
    owner.run();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->code, boost::asio::error::operation_aborted);
}

// The service belongs to the io_context and exists once in it, while each bridge has an
// implementation of its own.
TEST_F(CanBridgeTest, BridgesOnOneOwnerShareItsService)
{
    auto second = boost::make_shared<CanBridge>(owner);
    EXPECT_EQ(&second->getIoContext(), &owner);
    EXPECT_TRUE(boost::asio::has_service<CanAsyncService<CanAsyncWrapper>>(owner));
    EXPECT_NE(second->getImplementation(), bridge->getImplementation());
}
} // namespace
