/*
 * Checks the raw mode of the adapter, in which request bytes go out unframed and the device is
 * expected to echo them. Switching it on first reads the line until it falls quiet, so that old
 * input can't pass for an echo. The echo then decides the result: equal bytes confirm the request,
 * differing or incomplete ones give an Error unit, and silence gives a timeout without a unit.
 * Indications keep the packet format in raw mode too.
 */
#include "C29Fixture.h"

namespace
{
using namespace linktest;

class C29BootRawModeTest : public C29Fixture
{
public:
    // A failed ASSERT leaves this helper only, so the test that called it goes on.
    void switchOn()
    {
        ASSERT_EQ(parameterResult(kRawOn), PacketDataUnit::Ok);
        EXPECT_TRUE(logged("Enabling raw mode - discarding any pending received characters"));
    }
};

TEST_F(C29BootRawModeTest, SwitchingOnDiscardsPendingInput)
{
    setLogLevel(2);
    port->deliver(bytes({0x01, 0x02, 0xFE}));
    switchOn();
    EXPECT_EQ(port->waitingBytes(), 0u);
    EXPECT_TRUE(logged("Discarded 3 bytes: 01 02 fe"));
    EXPECT_TRUE(logged("Buffer cleared (timeout)"));
    EXPECT_TRUE(written().empty());

    // Switching on again changes nothing and clears nothing.
    port->deliver(bytes({0x05}));
    EXPECT_EQ(parameterResult(kRawOn), PacketDataUnit::Ok);
    EXPECT_EQ(port->waitingBytes(), 1u);
}

// Clearing waits for silence, which a flooded line doesn't give; it gives up with a busy error and
// the switch answers Error.
TEST_F(C29BootRawModeTest, ALineThatKeepsSendingIsNotWaitedForEver)
{
    port->flood(0x55);
    EXPECT_EQ(parameterResult(kRawOn), PacketDataUnit::Error);
    EXPECT_TRUE(logged("Buffer not cleared: the line keeps sending"));
    EXPECT_TRUE(logged("Failed to clear buffer during raw mode enable: Device or resource busy"));
}

TEST_F(C29BootRawModeTest, EqualEchoConfirmsTheRawBytes)
{
    switchOn();
    echo();
    const Outcome outcome = putAndWait(request(ubytes({0x01, 0x02, 0x03}), 5, 7));
    ASSERT_FALSE(outcome.code);
    EXPECT_EQ(outcome.unit->mType, PacketDataUnit::Confirmation);
    EXPECT_EQ(outcome.unit->mResult, PacketDataUnit::Ok);
    EXPECT_EQ(outcome.unit->mTA, 5);
    EXPECT_EQ(outcome.unit->mSA, 7);
    EXPECT_EQ(written(), bytes({0x01, 0x02, 0x03})) << "raw bytes go out unframed";
    EXPECT_TRUE(logged("Sending 3 bytes in raw mode with echo verification."));
    EXPECT_TRUE(logged("Complete echo verification successful"));
}

TEST_F(C29BootRawModeTest, DifferingEchoIsAnErrorWithASuccessCode)
{
    switchOn();
    setLogLevel(0);
    answerWith(bytes({0x01, 0x02, 0x04}));
    const Outcome outcome = putAndWait(request(ubytes({0x01, 0x02, 0x03})));
    EXPECT_FALSE(outcome.code);
    ASSERT_TRUE(outcome.unit);
    EXPECT_EQ(outcome.unit->mResult, PacketDataUnit::Error);
    // Positions count from 0, so it is the third byte that differs. The line is logged even at
    // level 0.
    EXPECT_TRUE(logged("Echo verification failed at position 2: sent 0x03 but received 0x04"));
}

TEST_F(C29BootRawModeTest, IncompleteEchoTimesOutAtTheEchoTime)
{
    switchOn();
    answerWith(bytes({0x01, 0x02}));
    const Outcome outcome = putAndWait(request(ubytes({0x01, 0x02, 0x03})));
    EXPECT_EQ(outcome.code, kTimedOut);
    // Part of an echo still yields an Error unit; no echo at all, tested next, yields none.
    ASSERT_TRUE(outcome.unit);
    EXPECT_EQ(outcome.unit->mResult, PacketDataUnit::Error);
    EXPECT_TRUE(logged("Incomplete echo received (2 of 3 bytes). Treating as timeout error."));
}

TEST_F(C29BootRawModeTest, NoEchoTimesOutWithoutAUnit)
{
    switchOn();
    const Outcome outcome = putAndWait(request(ubytes({0x01})));
    EXPECT_EQ(outcome.code, kTimedOut);
    EXPECT_FALSE(outcome.unit);
    // expectIdle answers its request with an ACK byte, which fits packet mode only.
    ASSERT_EQ(parameterResult(kRawOff), PacketDataUnit::Ok);
    expectIdle();
}

// In packet mode an empty payload is an Error; here there is nothing to send and no echo to wait
// for.
TEST_F(C29BootRawModeTest, EmptyRawRequestIsConfirmedWithoutTraffic)
{
    switchOn();
    const Outcome outcome = putAndWait(request({}));
    EXPECT_FALSE(outcome.code);
    ASSERT_TRUE(outcome.unit);
    EXPECT_EQ(outcome.unit->mResult, PacketDataUnit::Ok);
    EXPECT_TRUE(written().empty());
}

TEST_F(C29BootRawModeTest, IndicationsStayPacketsAndSwitchingOffFramesAgain)
{
    switchOn();
    port->deliver(samplePacket());
    const Outcome received = indicationAndWait(0);
    ASSERT_FALSE(received.code);
    EXPECT_EQ(received.unit->mData, ubytes({0x12, 0x34, 0xAA, 0xBB}));

    ASSERT_EQ(parameterResult(kRawOff), PacketDataUnit::Ok);
    // The ACK for the packet received above is already in written().
    const std::size_t before = written().size();
    answerWith(bytes({0x2D}));
    ASSERT_FALSE(putAndWait(request(ubytes({0x12, 0x34, 0xAA, 0xBB}))).code);
    const std::vector<char> all = written();
    EXPECT_EQ(std::vector<char>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), samplePacket());
}
} // namespace
