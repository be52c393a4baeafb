#include "BridgeFixture.h"

// A port that answers at once without data (a closed channel) is asked once per slice, not in a busy loop;
// a port that brings data is read on at once. Counts, not times, are checked: on a loaded machine passes
// only get fewer.
namespace
{
using Fault = ScriptedSerialPort::ReceiveFault;
using SerialBridgePacingTest = BridgeFixture;

TEST_F(SerialBridgePacingTest, ReadOnAClosedPortAsksOncePerSliceUntilItsDeadline)
{
    struct Case
    {
        const char* name;
        std::function<std::future<Completion>(SerialBridgePacingTest&, SerialDeadline)> start;
    };
    const Case cases[] = {
        {"exact", [](SerialBridgePacingTest& t, SerialDeadline d) { return t.read(4, d); }},
        {"until a delimiter", [](SerialBridgePacingTest& t, SerialDeadline d) { return t.readUntil('\n', d); }},
        {"collecting", [](SerialBridgePacingTest& t, SerialDeadline d) { return t.collect(4, d); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        port = boost::make_shared<ScriptedSerialPort>();
        port->setReceiveFault(Fault::FalseAtOnce);
        bridge->setAdapter(port);
        auto future = c.start(*this, deadlineIn(std::chrono::milliseconds(200)));
        EXPECT_EQ(await(future).code, kTimedOut);
        // About 20 slices of 10 ms; unpaced, the same read makes millions of calls.
        const std::size_t calls = port->receiveCalls().size();
        EXPECT_GE(calls, 1u);
        EXPECT_LE(calls, 40u);
    }
}

TEST_F(SerialBridgePacingTest, ReadWithoutDeadlineOnAClosedPortStaysPacedUntilCancelled)
{
    port->setReceiveFault(Fault::FalseAtOnce);
    auto future = read(4);
    ASSERT_TRUE(port->waitForReceiveCalls(3));
    // However long the read waits, it makes at most one call per 10 ms.
    const auto first = port->receiveCalls().front().at;
    ASSERT_TRUE(port->waitForReceiveCalls(10));
    const auto calls = port->receiveCalls();
    const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(calls.back().at - first);
    EXPECT_GE(span.count(), static_cast<long>(10 * (calls.size() - 2))) << calls.size() << " calls";
    bridge->cancel();
    EXPECT_EQ(await(future).code, kAborted);
}

TEST_F(SerialBridgePacingTest, DataKeepsBeingReadAtOnce)
{
    // 300 bytes taken one call each: paced by slices they would need 3 s, far beyond the deadline.
    std::vector<char> data(300, 'a');
    data.back() = '\n';
    port->deliver(data);
    auto future = readUntil('\n', deadlineIn(std::chrono::seconds(1)));
    const Completion done = await(future);
    EXPECT_FALSE(done.code);
    EXPECT_EQ(done.data, data);
}
} // namespace
