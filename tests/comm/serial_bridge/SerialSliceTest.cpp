/*
 * Checks how a serial read turns the time up to its deadline into receive time-outs of at most 10
 * ms, and what a collecting read takes once that deadline has passed. The slice function is tested
 * alone first, then whole reads run against a scripted port with the clock handed in as a
 * callback. In the pass tests that callback adds up the time-outs the port has recorded, so every
 * slice moves the time from which the next one is worked out. The callbacks also raise the cancel
 * flag, which is how a read without a deadline, or one that would not stop, is brought to an end.
 */
#include "comm/serial_bridge/SerialTransfers.h"
#include "comm/serial_bridge/support/ScriptedSerialPort.h"

#include <boost/asio/error.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>
#include <optional>

namespace
{
struct SliceCase
{
    const char* name;
    std::int64_t leftNs;
    std::int64_t expectedMs;
};

// The slice is the time left in whole milliseconds, cut toward zero and capped at 10: 8900000 ns
// gives 8, 999999 ns gives 0. A deadline already passed stays negative (-5000000 ns gives -5)
// instead of being raised to zero.
TEST(SerialSliceTest, SliceFollowsTheTimeLeft)
{
    const SliceCase cases[] = {
        {"far away", 100000000, 10},
        {"10.5 ms", 10500000, 10},
        {"just under 11 ms", 10999999, 10},
        {"11 ms", 11000000, 10},
        {"8 ms", 8000000, 8},
        {"8.9 ms", 8900000, 8},
        {"1 ms", 1000000, 1},
        {"under 1 ms", 999999, 0},
        {"now", 0, 0},
        {"passed 5 ms ago", -5000000, -5},
    };
    // One reading serves as both base and current time, so the distance to the deadline is exactly
    // leftNs and no row depends on how fast the test runs.
    const SerialDeadline now = boost::chrono::steady_clock::now();
    for (const SliceCase& c : cases)
        EXPECT_EQ(bridgeSliceMs(now + boost::chrono::nanoseconds(c.leftNs), now), c.expectedMs) << c.name;
}

TEST(SerialSliceTest, NoDeadlineGivesFullSlices)
{
    EXPECT_EQ(bridgeSliceMs(kNoSerialDeadline, boost::chrono::steady_clock::now()), 10);
    // The earliest time point puts the deadline as far away as the clock can express, where a
    // plain subtraction can overflow; a full slice is expected all the same.
    EXPECT_EQ(bridgeSliceMs(kNoSerialDeadline, SerialDeadline::min()), 10);
}
} // namespace

namespace
{
// The passes of a read on a silent recording port, on a clock that moves only by the slices the port was
// asked to wait, so that the slices follow from the deadline alone.
class SerialReadPassesTest : public ::testing::Test
{
public:
    // Without a deadline the read is cancelled once the port has seen `cancelAfterCalls` calls.
    SerialReadResult readOnSilentPort(std::optional<boost::chrono::microseconds> deadlineAfter,
                                      std::size_t cancelAfterCalls = 0)
    {
        const SerialDeadline start = boost::chrono::steady_clock::now();
        SerialReadRequest request;
        request.count = 4;
        request.deadline = deadlineAfter ? start + *deadlineAfter : kNoSerialDeadline;
        // The read gets only a weak pointer; the fixture's own `port` member keeps the object
        // alive while it runs.
        boost::weak_ptr<SerialAdapter> weak = boost::static_pointer_cast<SerialAdapter>(port);
        return runSerialRead(request, weak, canceled,
                             [&]
                             {
                                 const auto calls = port->receiveCalls();
                                 // The time is the start plus all time-outs asked for so far, not
                                 // the real time spent. With a deadline of 25 ms the readings
                                 // after each call are 10, 20 and 25 ms, which leaves 15, 5 and 0
                                 // and so gives the slices 10, 10, 5.
                                 unsigned int waited = 0;
                                 for (const auto& call : calls)
                                     waited += call.timeoutMs;
                                 // Zero switches cancelling off. Otherwise the flag goes up at the
                                 // first clock reading that finds enough recorded calls.
                                 if (cancelAfterCalls != 0 && calls.size() >= cancelAfterCalls)
                                     canceled.exchange(true);
                                 return start + boost::chrono::milliseconds(waited);
                             });
    }

    std::vector<unsigned int> slices() const
    {
        std::vector<unsigned int> out;
        for (const auto& call : port->receiveCalls())
            out.push_back(call.timeoutMs);
        return out;
    }

    boost::shared_ptr<ScriptedSerialPort> port = boost::make_shared<ScriptedSerialPort>();
    // Nothing lowers the flag again; each test starts with it down because gtest builds a new
    // fixture for every test.
    std::atomic<bool> canceled{false};
};

TEST_F(SerialReadPassesTest, SlicesFollowTheDeadline)
{
    struct Case
    {
        const char* name;
        boost::chrono::microseconds deadlineAfter;
        std::vector<unsigned int> expectedSlices;
    };
    // Less than a whole millisecond left gives an empty list: the read times out without asking
    // the port at all, just as it does when the deadline has passed.
    const Case cases[] = {
        {"10.5 ms", boost::chrono::microseconds(10500), {10}},
        {"8 ms", boost::chrono::microseconds(8000), {8}},
        {"5 ms", boost::chrono::microseconds(5000), {5}},
        {"25 ms", boost::chrono::microseconds(25000), {10, 10, 5}},
        {"0.5 ms", boost::chrono::microseconds(500), {}},
        {"passed", boost::chrono::microseconds(-3000), {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Recorded calls add up over a port's life and drive the clock, so a reused port would
        // start the 8 ms row with 10 ms already waited.
        port = boost::make_shared<ScriptedSerialPort>();
        const SerialReadResult result = readOnSilentPort(c.deadlineAfter);
        EXPECT_EQ(result.code, boost::asio::error::timed_out);
        EXPECT_EQ(slices(), c.expectedSlices);
    }
}

TEST_F(SerialReadPassesTest, WithoutDeadlineEverySliceIsTenMilliseconds)
{
    const SerialReadResult result = readOnSilentPort(std::nullopt, 3);
    EXPECT_EQ(result.code, boost::asio::error::operation_aborted);
    EXPECT_EQ(slices(), (std::vector<unsigned int>{10, 10, 10}));
}
} // namespace

namespace
{
// Past its deadline a collecting read takes what the port holds once and ends, on a line that never runs dry
// too. The clock cancels the read should it still be asking after many calls.
TEST(SerialCollectOnAFloodingLine, TakesWhatWaitsOnceAndEnds)
{
    // A count of 0 takes whatever waits, 8 takes just 8, and 70000, which is more than waits and
    // more than an unsigned short can hold, still ends with the 4096 waiting bytes.
    const struct
    {
        unsigned long count;
        std::size_t taken;
    } cases[] = {
        {0, ScriptedSerialPort::kFloodWaiting},
        {8, 8},
        {70000, ScriptedSerialPort::kFloodWaiting},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.count);
        auto port = boost::make_shared<ScriptedSerialPort>();
        port->flood('x');
        std::atomic<bool> canceled{false};
        SerialReadRequest request;
        request.kind = SerialReadKind::Collecting;
        request.count = c.count;
        const SerialDeadline now = boost::chrono::steady_clock::now();
        request.deadline = now - boost::chrono::milliseconds(1);
        boost::weak_ptr<SerialAdapter> weak = boost::static_pointer_cast<SerialAdapter>(port);
        const SerialReadResult result = runSerialRead(request, weak, canceled,
                                                      [&]
                                                      {
                                                          // A flooded port does not record its calls, so the
                                                          // guard has to count flood reads. The time returned
                                                          // never moves and stays 1 ms past the deadline.
                                                          if (port->floodReads() > 1000)
                                                              canceled.exchange(true);
                                                          return now;
                                                      });
        EXPECT_EQ(result.code, boost::system::error_code());
        EXPECT_EQ(result.data.size(), c.taken);
        EXPECT_EQ(port->floodReads(), 1u);
    }
}
} // namespace
