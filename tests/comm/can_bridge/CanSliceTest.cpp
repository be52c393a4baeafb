/*
 * Checks how CAN reads and writes are cut into short port calls. A fixed start time and lambdas
 * that stand in for the clock let the deadline tests decide what time each pass sees. The
 * in-process endpoint records the timeouts it was called with, so a test can compare the exact
 * slices as well as the final error code.
 */
#include "comm/can_bridge/CanTransfers.h"
#include "comm/support/InProcessCanBus.h"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

namespace
{
const CanDeadline kStart = CanDeadline(boost::chrono::seconds(1000));

struct SliceCase
{
    // Nanoseconds, so that a case can sit one step below a whole millisecond.
    std::int64_t leftNs;
    std::int64_t sliceMs;
};

class CanSliceRule : public ::testing::TestWithParam<SliceCase>
{
};

TEST_P(CanSliceRule, FollowsTheTimeLeft)
{
    const SliceCase c = GetParam();
    EXPECT_EQ(bridgeSliceMs(kStart + boost::chrono::nanoseconds(c.leftNs), kStart), c.sliceMs);
}

// A slice is the time left in whole milliseconds, rounded down and capped at 10: 10999999 ns gives
// 10, 9999999 ns gives 9, and 999999 ns gives 0.
INSTANTIATE_TEST_SUITE_P(Boundaries, CanSliceRule,
                         ::testing::Values(SliceCase{100000000, 10}, SliceCase{11000000, 10}, SliceCase{10999999, 10},
                                           SliceCase{10000000, 10}, SliceCase{9999999, 9}, SliceCase{5000000, 5},
                                           SliceCase{1000000, 1}, SliceCase{999999, 0}, SliceCase{0, 0}));

TEST(CanSliceRule, NoDeadlineGivesFullSlices)
{
    EXPECT_EQ(bridgeSliceMs(kNoCanDeadline, kStart), 10);
}

TEST(CanSliceRule, PassedDeadlineEndsReadWithoutCallingThePort)
{
    InProcessCanBus bus;
    auto port = bus.makeEndpoint();
    std::atomic<bool> canceled{false};
    // The clock is already 1 ms past the deadline on the first pass, so the read must end before
    // any slice is handed to the port.
    const CanReadResult result = runCanRead(kStart - boost::chrono::milliseconds(1), port, canceled, [] { return kStart; });
    EXPECT_EQ(result.code, boost::asio::error::timed_out);
    EXPECT_FALSE(result.frame);
    EXPECT_TRUE(port->receiveTimeouts().empty());
}

TEST(CanSliceRule, ShortDeadlineWaitsOneShortSliceOnASilentBus)
{
    InProcessCanBus bus;
    auto port = bus.makeEndpoint();
    std::atomic<bool> canceled{false};
    // The clock stands still for the first pass and has passed the deadline at the second.
    int passes = 0;
    const CanDeadline deadline = kStart + boost::chrono::milliseconds(5);
    // The lambda counts its own calls, so this relies on one clock reading per pass. The first
    // leaves 5 ms, hence a slice of 5, and the second leaves nothing.
    const CanReadResult result =
        runCanRead(deadline, port, canceled, [&] { return passes++ == 0 ? kStart : deadline; });
    EXPECT_EQ(result.code, boost::asio::error::timed_out);
    EXPECT_EQ(port->receiveTimeouts(), std::vector<unsigned int>{5});
}

TEST(CanSliceRule, FrameNotTakenIsOfferedAgainEachSlice)
{
    InProcessCanBus bus;
    auto port = bus.makeEndpoint();
    auto peer = bus.makeEndpoint("peer");
    port->setSendMode(InProcessCanEndpoint::SendMode::NeverTake);
    std::atomic<bool> canceled{false};
    // Three passes with the port refusing, then the deadline.
    int passes = 0;
    const CanDeadline deadline = kStart + boost::chrono::milliseconds(30);
    const auto frame = CanMessage::getSharedInstance(0x7E0, 2, false);
    // The first three readings each leave 30 ms, which the cap turns into 10. The fourth equals
    // the deadline and ends the write.
    const auto code = runCanWrite(frame, deadline, port, canceled, [&] { return passes++ < 3 ? kStart : deadline; });
    EXPECT_EQ(code, boost::asio::error::timed_out);
    EXPECT_EQ(port->sendTimeouts(), (std::vector<unsigned int>{10, 10, 10}));
    EXPECT_TRUE(port->sentTimeouts().empty());
    EXPECT_EQ(peer->numReceivedMessagesAvailable(), 0);
}

TEST(CanSliceRule, CanceledFlagEndsOperationsBeforeThePortIsCalled)
{
    InProcessCanBus bus;
    auto port = bus.makeEndpoint();
    // Set before either call, and neither has a deadline, so a timeout cannot be what ends them.
    std::atomic<bool> canceled{true};
    EXPECT_EQ(runCanRead(kNoCanDeadline, port, canceled).code, boost::asio::error::operation_aborted);
    EXPECT_EQ(runCanWrite(CanMessage::getSharedInstance(1, 1, false), kNoCanDeadline, port, canceled),
              boost::asio::error::operation_aborted);
    EXPECT_EQ(port->sendCalls(), 0u);
    EXPECT_TRUE(port->receiveTimeouts().empty());
}

TEST(CanSliceRule, ReleasedPortEndsOperationsWithAbort)
{
    InProcessCanBus bus;
    // Outlives the block below, where the test's shared pointer to the port goes away, so the read
    // starts with an expired pointer.
    boost::weak_ptr<CanAdapter> gone;
    {
        auto port = bus.makeEndpoint();
        gone = port;
    }
    std::atomic<bool> canceled{false};
    EXPECT_EQ(runCanRead(kNoCanDeadline, gone, canceled).code, boost::asio::error::operation_aborted);
}
} // namespace
