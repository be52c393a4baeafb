/*
 * Runs an RaPacketAdapter over scripted serial ports, and once over a pty, to check the bytes it
 * writes, the frames it decodes, and how waits, delays and cancel end. The adapter lives on an
 * owner io_context, so tests reach it through onOwner() or the fixture helpers and collect results
 * from a Probe with await(). Requests become frames in the port's written bytes; delivered bytes
 * become indications once a wait is open. Parameters set on an adapter stay in force for the later
 * steps of a test, which is why the order of steps matters in several of them.
 */
#include "comm/ra_packet/RaPacketAdapter.h"

#include "comm/serial_link/AdapterFixture.h"

#include <random>

namespace
{
using namespace linktest;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// kPayload as a request with TA 1 and SA 0. Received instead of sent, the same seven bytes give an
// indication with SA 1 and TA 0, so this constant serves both directions.
const std::vector<char> kFrameNode0 = bytes({0x12, 0x34, 0x01, 0x38, 0xEF, 0xFF, 0xFE});
// The same request in raw form: a header of seven bytes, then a body of five that equals the first
// five bytes of the escaped frame.
const std::vector<char> kRawFrameNode0 =
    bytes({0x00, 0x05, 0x00, 0x33, 0x69, 0xFF, 0xF6, 0x12, 0x34, 0x01, 0x38, 0xEF});
const std::vector<unsigned char> kPayload = ubytes({0x00, 0x01, 0x12, 0x34});

// A scripted port that takes every option and records what it was given.
class OptionRecordingPort : public ScriptedSerialPort
{
public:
    bool setParameter(std::string name, std::string value) override
    {
        // Options are recorded and read under one lock, so the adapter's side and the test may run
        // on different threads. options() hands out a copy for the same reason.
        std::lock_guard<std::mutex> lock(mOptionsMutex);
        mOptions.emplace_back(std::move(name), std::move(value));
        return true;
    }

    std::vector<std::pair<std::string, std::string>> options() const
    {
        std::lock_guard<std::mutex> lock(mOptionsMutex);
        return mOptions;
    }

private:
    mutable std::mutex mOptionsMutex;
    std::vector<std::pair<std::string, std::string>> mOptions;
};

class RaPacketAdapterTest : public AdapterFixture<RaPacketAdapter>
{
public:
    // The adapter's own parameter and put calls belong to its io_context.
    Probe putOnOwner(const Packet& unit)
    {
        Probe probe;
        probes.push_back(probe);
        // The references captured here are good because onOwner() returns only after the call has
        // run. The comma with 0 gives the lambda a value for onOwner() to hand back.
        onOwner([&] { return adapter->asyncPutRequest(unit, probe.handler()), 0; });
        return probe;
    }

    // Waits for the confirmation, so the new value is in force before the next step of the test.
    Outcome setParameter(const std::string& json) { return checked(putOnOwner(parameter(json)).await()); }

    // How many bytes each receive call asked the port for, in order. Tests use it to see how a
    // frame was read, not just what came out.
    std::vector<unsigned short> receiveCounts() const
    {
        std::vector<unsigned short> counts;
        for (const auto& call : port->receiveCalls())
            counts.push_back(call.count);
        return counts;
    }

    std::pair<int, int> errorCounters()
    {
        // -1 marks a counter the adapter did not write.
        int first = -1;
        int second = -1;
        onOwner([&] { return adapter->getErrorCounters(&first, &second), 0; });
        return {first, second};
    }
};

struct RequestCase
{
    const char* name;
    const char* parameterJson;
    std::vector<char> frame;
};

TEST_F(RaPacketAdapterTest, RequestsAreWrittenAsFramesAndConfirmed)
{
    // The payload has four bytes, so threshold 4 selects the raw form and threshold 5 goes back to
    // escaping. The last case must set its own threshold, because the 4 stays in force on the same
    // adapter.
    const std::vector<RequestCase> cases = {
        {"escaped", nullptr, kFrameNode0},
        {"raw from threshold 4", R"({"param":"raw_msg_bytes_threshold", "value":4})", kRawFrameNode0},
        {"escaped again at threshold 5", R"({"param":"raw_msg_bytes_threshold", "value":5})", kFrameNode0},
    };
    std::size_t before = 0;
    for (const RequestCase& testCase : cases)
    {
        SCOPED_TRACE(testCase.name);
        if (testCase.parameterJson)
        {
            ASSERT_EQ(setParameter(testCase.parameterJson).unit->mResult, PacketDataUnit::Ok);
        }
        const Outcome outcome = checked(putOnOwner(request(kPayload, 1, 0)).await());
        ASSERT_FALSE(outcome.code);
        EXPECT_EQ(outcome.unit->mType, PacketDataUnit::Confirmation);
        EXPECT_EQ(outcome.unit->mResult, PacketDataUnit::Ok);
        EXPECT_EQ(outcome.unit->mTA, 1);
        EXPECT_EQ(outcome.unit->mSA, 0);
        const std::vector<char> all = written();
        // written() grows over the whole test, so only the bytes after the previous case's end are
        // compared with the frame.
        EXPECT_EQ(std::vector<char>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), testCase.frame);
        before = all.size();
    }
}

TEST_F(RaPacketAdapterTest, TransmitDumpOnlyAtLevelTwo)
{
    // Level 1 must come first: log lines accumulate, and a dump written at level 2 would still be
    // found by the check for its absence.
    setLogLevel(1);
    checked(putOnOwner(request(kPayload, 1, 0)).await());
    EXPECT_FALSE(logged("[RA2]:-12-34-01-38-ef-ff-fe"));
    setLogLevel(2);
    checked(putOnOwner(request(kPayload, 1, 0)).await());
    EXPECT_TRUE(logged("[RA2]:-12-34-01-38-ef-ff-fe"));
}

TEST_F(RaPacketAdapterTest, UnencodablePayloadIsAFault)
{
    ::testing::internal::CaptureStdout();
    const Outcome outcome = checked(putOnOwner(request(ubytes({0x00, 0xFF}), 2, 3)).await());
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(outcome.code, kFault);
    // Unlike an aborted request, this failure comes with a unit: a confirmation with result Error
    // and the request's addresses. Nothing may have reached the port.
    ASSERT_TRUE(outcome.unit);
    EXPECT_EQ(outcome.unit->mType, PacketDataUnit::Confirmation);
    EXPECT_EQ(outcome.unit->mResult, PacketDataUnit::Error);
    EXPECT_EQ(outcome.unit->mTA, 2);
    EXPECT_EQ(outcome.unit->mSA, 3);
    EXPECT_EQ(printed, "Unable to encode!\n");
    EXPECT_TRUE(written().empty());
}

TEST_F(RaPacketAdapterTest, IndicationReadsToEachEscapeThenItsCode)
{
    // Delivered before the wait is opened, so no read finds the line empty and the list of counts
    // can be compared exactly.
    port->deliver(kFrameNode0);
    const Outcome outcome = indicationAndWait(0);
    ASSERT_FALSE(outcome.code);
    EXPECT_EQ(outcome.unit->mType, PacketDataUnit::Indication);
    EXPECT_EQ(outcome.unit->mData, kPayload);
    EXPECT_EQ(outcome.unit->mSA, 1);
    EXPECT_EQ(outcome.unit->mTA, 0);
    // Seven reads of one byte for a frame of seven bytes: the adapter does not ask beyond the
    // frame, so bytes of a following one would stay in the port.
    EXPECT_EQ(receiveCounts(), (std::vector<unsigned short>(7, 1)));
    EXPECT_EQ(port->waitingBytes(), 0u);
}

TEST_F(RaPacketAdapterTest, RawFrameIsReadAsOneCountAndASecondWaitIsRefused)
{
    // The frame arrives only once the second wait was refused: bytes already waiting can complete the
    // first wait before the second is asked for.
    Probe first = indication(0);
    // One wait at a time: the second ends at once with try_again and must leave the first one
    // open.
    const Outcome second = checked(indication(0).await());
    EXPECT_EQ(second.code, kTryAgain);
    EXPECT_FALSE(second.unit);
    EXPECT_TRUE(first.isPending());
    port->deliver(kRawFrameNode0);
    const Outcome outcome = checked(first.await());
    ASSERT_FALSE(outcome.code);
    EXPECT_EQ(outcome.unit->mData, kPayload);
    // Single bytes up to the header's end (reads that found the line still empty among them), then the raw
    // body in one count.
    std::vector<unsigned short> counts = receiveCounts();
    // Seven single-byte reads for the header plus one for the body make eight at least. Reads on
    // the empty line before delivery can only add to that, so no upper bound is checked.
    ASSERT_GE(counts.size(), 8u);
    EXPECT_EQ(counts.back(), 5);
    counts.pop_back();
    EXPECT_EQ(counts, std::vector<unsigned short>(counts.size(), 1));
}

TEST_F(RaPacketAdapterTest, BadFrameIsCountedAndTheWaitGoesOn)
{
    setLogLevel(2);
    std::vector<char> stream = kFrameNode0;
    // Flipping one bit turns 0x12 into 0x1a, the first byte in the trace below, and the frame's
    // checksum no longer matches.
    stream[0] ^= 0x08;
    stream.insert(stream.end(), kFrameNode0.begin(), kFrameNode0.end());
    port->deliver(stream);
    // Delivered bytes are counted as bad only when a wait reads them, so both counters are still 0
    // here.
    EXPECT_EQ(errorCounters(), std::make_pair(0, 0));
    const Outcome outcome = indicationAndWait(0);
    ASSERT_FALSE(outcome.code);
    EXPECT_EQ(outcome.unit->mData, kPayload);
    // The bad frame adds one to the second counter and does not end the wait; the same wait goes
    // on to return the good frame behind it.
    EXPECT_EQ(errorCounters(), std::make_pair(0, 1));
    // Each event logs the whole trace so far, behind the tag.
    const std::string trace = "[RA2]:+1a+34+01+38+ef+ff+fe[crc error]";
    EXPECT_TRUE(logged(trace));
    EXPECT_TRUE(logged(trace + "+12+34+01+38+ef+ff+fe[end of msg]"));
}

// Below level 2 the decoder keeps no trace and nothing of it is logged.
TEST_F(RaPacketAdapterTest, DecoderTraceOnlyAtLevelTwo)
{
    setLogLevel(1);
    port->deliver(kFrameNode0);
    ASSERT_FALSE(indicationAndWait(0).code);
    for (const std::string& line : log())
        EXPECT_EQ(line.find("[end of msg]"), std::string::npos) << line;
}

TEST_F(RaPacketAdapterTest, WaitWithoutLimitEndsOnlyByCancel)
{
    setLogLevel(1);
    Probe wait = indication(0);
    // A timeout of 0 means no limit. Five receive calls show that the adapter has asked again
    // after finding the line empty, with the wait still open.
    ASSERT_TRUE(port->waitForReceiveCalls(5));
    EXPECT_TRUE(wait.isPending());
    adapter->cancel();
    const Outcome outcome = checked(wait.await());
    EXPECT_EQ(outcome.code, kAborted);
    EXPECT_FALSE(outcome.unit);
    // Asked only after the wait has ended, because cancel() merely schedules its step and the
    // state changes when that runs.
    EXPECT_TRUE(onOwner([&] { return adapter->isCanceled(); }));
    EXPECT_EQ(onOwner([&] { return adapter->getAdapterName(); }), "RaPacket(Canceled/destroyed adapter.)");
    EXPECT_TRUE(logged("[RA1]:Cancel has been scheduled"));
    EXPECT_TRUE(logged("[RA1]:Canceled"));
    EXPECT_EQ(checked(indication(0).await()).code, kAborted);
    EXPECT_EQ(checked(putOnOwner(request(kPayload, 1, 0)).await()).code, kAborted);
    // After cancel, waits and requests end with the aborted code, while a parameter change is
    // still answered with a unit, whose result is Error.
    EXPECT_EQ(setParameter(R"({"param":"baudrate", "value":9600})").unit->mResult, PacketDataUnit::Error);
}

TEST_F(RaPacketAdapterTest, WaitWithLimitTimesOut)
{
    const Outcome outcome = indicationAndWait(30);
    EXPECT_EQ(outcome.code, kTimedOut);
    EXPECT_FALSE(outcome.unit);
    // A wait that timed out must leave nothing behind that would make the next one be refused or
    // miss this frame.
    port->deliver(kFrameNode0);
    EXPECT_FALSE(indicationAndWait(0).code) << "the state must be back to idle";
}

TEST_F(RaPacketAdapterTest, InterfaceValues)
{
    EXPECT_EQ(onOwner([&] { return adapter->getAdapterName(); }), "RaPacket(scripted-serial)");
    EXPECT_EQ(adapter->getMaxPacketSize(), 2048u);
    EXPECT_TRUE(adapter->isFullDuplex());
    EXPECT_EQ(adapter->getIoContext(), &owner);
    EXPECT_EQ(adapter->takeConsoleOutput(), "");
}

TEST_F(RaPacketAdapterTest, PortOptionsPassThrough)
{
    auto options = boost::make_shared<OptionRecordingPort>();
    // Replaces the fixture's port, so that the options the adapter passes on are recorded.
    attach(options);
    struct OptionCase
    {
        const char* json;
        PacketDataUnit::PacketDataUnitResult result;
        std::vector<std::pair<std::string, std::string>> passed;
    };
    // For buffer, elements that are not integers are dropped before the count is checked: [16,
    // "x", 32] becomes [16, 32] and passes, while three integers are refused. Refused messages
    // must pass nothing to the port, hence the empty lists.
    const std::vector<OptionCase> cases = {
        {R"({"param":"buffer", "value":[16, 32]})", PacketDataUnit::Ok, {{"buffer", "[16, 32]"}}},
        {R"({"param":"buffer", "value":[16, 32, 48]})", PacketDataUnit::Error, {}},
        {R"({"param":"buffer", "value":[16, "x", 32]})", PacketDataUnit::Ok, {{"buffer", "[16, 32]"}}},
        {R"({"param":"buffer", "value":"16, 32"})", PacketDataUnit::Error, {}},
        {R"({"param":"mode", "value":"rtdx"})", PacketDataUnit::Ok, {{"mode", "rtdx"}}},
        {R"({"param":"protocol", "value":"xbl"})", PacketDataUnit::Ok, {{"protocol", "xbl"}}},
        {R"({"param":"mode", "value":3})", PacketDataUnit::Error, {}},
        {R"({"param":"nonsense", "value":3})", PacketDataUnit::Error, {}},
        {R"(not json)", PacketDataUnit::Error, {}},
    };
    for (const OptionCase& testCase : cases)
    {
        SCOPED_TRACE(testCase.json);
        // The recording spans all cases, so each one compares only what was added after this
        // point.
        const std::size_t before = options->options().size();
        const Outcome outcome = setParameter(testCase.json);
        ASSERT_FALSE(outcome.code);
        EXPECT_EQ(outcome.unit->mType, PacketDataUnit::ChangeParameterConfirmation);
        EXPECT_EQ(outcome.unit->mResult, testCase.result);
        EXPECT_EQ(outcome.unit->mTA, 3);
        EXPECT_EQ(outcome.unit->mSA, 4);
        const auto all = options->options();
        EXPECT_EQ(decltype(all)(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), testCase.passed);
    }
}

// Two requests for different address pairs, each delayed: both are written, in order, neither early.
TEST_F(RaPacketAdapterTest, TransmitDelayHoldsEveryRequestWithoutEndingAnother)
{
    ASSERT_EQ(setParameter(R"({"param":"tx_delay_ms", "value":50})").unit->mResult, PacketDataUnit::Ok);
    // A number in quotes is of the wrong kind and is refused.
    ASSERT_EQ(setParameter(R"({"param":"tx_delay_ms", "value":"80"})").unit->mResult, PacketDataUnit::Error);
    // Taken before the request is handed over, so the measured time includes the whole delay and
    // cannot come out short.
    const Clock::time_point firstCall = Clock::now();
    Probe first = putOnOwner(request(kPayload, 1, 0));
    const Clock::time_point secondCall = Clock::now();
    Probe second = putOnOwner(request(kPayload, 5, 0));
    const Outcome firstOutcome = checked(first.await());
    const Outcome secondOutcome = checked(second.await());
    ASSERT_FALSE(firstOutcome.code);
    ASSERT_FALSE(secondOutcome.code);
    EXPECT_EQ(firstOutcome.unit->mTA, 1);
    EXPECT_EQ(secondOutcome.unit->mTA, 5);
    const auto sends = port->sendCalls();
    // Two sends in the order of the requests. If both delays shared one timer, arming it for the
    // second request would end the first one's wait.
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_EQ(sends[0].data, kFrameNode0);
    EXPECT_EQ(sends[1].data, bytes({0x12, 0x34, 0x01, 0x04, 0x18, 0xDF, 0xFF, 0xF3}));
    EXPECT_GE(sends[0].at - firstCall, milliseconds(50));
    EXPECT_GE(sends[1].at - secondCall, milliseconds(50));
}

// A received frame waiting out its receive delay and a request waiting out its transmit delay leave each other
// alone.
TEST_F(RaPacketAdapterTest, ReceiveDelayAndTransmitDelayRunSideBySide)
{
    // The delays are far apart so that they overlap: the request is still held for 300 ms while
    // the received frame waits out its 40 ms.
    ASSERT_EQ(setParameter(R"({"param":"tx_delay_ms", "value":300})").unit->mResult, PacketDataUnit::Ok);
    ASSERT_EQ(setParameter(R"({"param":"rx_delay_ms", "value":40})").unit->mResult, PacketDataUnit::Ok);
    Probe put = putOnOwner(request(kPayload, 1, 0));
    const Clock::time_point delivered = Clock::now();
    port->deliver(kFrameNode0);
    const Outcome received = indicationAndWait(0);
    ASSERT_FALSE(received.code);
    EXPECT_EQ(received.unit->mData, kPayload);
    EXPECT_GE(Clock::now() - delivered, milliseconds(40));
    const Outcome confirmed = checked(put.await());
    ASSERT_FALSE(confirmed.code);
    // The request's frame was written once and unchanged, although a receive delay started and
    // ended in the meantime.
    EXPECT_EQ(written(), kFrameNode0);
}

TEST_F(RaPacketAdapterTest, CancelAbortsDelayedDeliveries)
{
    // A delay of 100 seconds cannot run out during the test, so only the cancel can end these
    // operations.
    ASSERT_EQ(setParameter(R"({"param":"tx_delay_ms", "value":100000})").unit->mResult, PacketDataUnit::Ok);
    ASSERT_EQ(setParameter(R"({"param":"rx_delay_ms", "value":100000})").unit->mResult, PacketDataUnit::Ok);
    Probe put = putOnOwner(request(kPayload, 1, 0));
    port->deliver(kFrameNode0);
    Probe wait = indication(0);
    // The frame has seven bytes and is read one at a time, so the seventh call is the one for its
    // last byte.
    ASSERT_TRUE(port->waitForReceiveCalls(7));
    // The frame is decoded once its last byte is read; give the completion a turn to arm its delay.
    onOwner([] { return 0; });
    adapter->cancel();
    const Outcome aborted = checked(put.await());
    EXPECT_EQ(aborted.code, kAborted);
    EXPECT_FALSE(aborted.unit);
    const Outcome handedOver = checked(wait.await());
    // The frame was already decoded, yet its wait ends as aborted: cancel also covers a delivery
    // that is only waiting out its delay.
    EXPECT_EQ(handedOver.code, kAborted);
    EXPECT_TRUE(written().empty());
}

// A delay armed once the cancel step has run (as by a read that completed just before it) ends at once.
TEST_F(RaPacketAdapterTest, DelayArmedAfterCancelEndsAtOnce)
{
    ASSERT_EQ(setParameter(R"({"param":"tx_delay_ms", "value":100000})").unit->mResult, PacketDataUnit::Ok);
    adapter->cancel();
    // An empty turn on the owner lets the cancel step posted just before run first, so the request
    // below meets an adapter that is already cancelled. Without a check at that point it would
    // wait 100 seconds.
    onOwner([] { return 0; });
    const Outcome aborted = checked(putOnOwner(request(kPayload, 1, 0)).await());
    EXPECT_EQ(aborted.code, kAborted);
    EXPECT_FALSE(aborted.unit);
    EXPECT_TRUE(written().empty());
}

// Noise on the line: every wait ends exactly once (checked at tear-down), by a frame or its deadline.
TEST_F(RaPacketAdapterTest, RandomStreamsEndEveryWaitOnce)
{
    // A fixed seed gives the same noise on each run, so a failure can be repeated.
    std::mt19937 generator(5);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<char> noise(3000);
    // The first draw decides whether the byte becomes 0xFF, which happens in 24 of 256 cases;
    // otherwise a second draw gives the value. Plain random bytes would hold 0xFF only once in 256
    // and seldom exercise the escape handling.
    for (char& value : noise)
        value = static_cast<char>(byte(generator) < 24 ? 0xFF : byte(generator));
    noise.insert(noise.end(), {static_cast<char>(0xFF), 0x41});
    port->deliver(noise);
    // How many bytes one short wait consumes depends on the machine's speed, so the bound is a
    // deadline, not a count of waits.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
    while (port->waitingBytes() != 0 && Clock::now() < deadline)
    {
        const Outcome outcome = indicationAndWait(20);
        // Noise may happen to form a frame or may leave the wait to its 20 ms limit; any other
        // code is an error.
        ASSERT_TRUE(!outcome.code || outcome.code == kTimedOut) << outcome.code.message();
    }
    // The loop also ends at its deadline; this tells a drained port from one that stopped being
    // read.
    ASSERT_EQ(port->waitingBytes(), 0u);
    // The good frame after the noise, for a wait with time to read it: a short wait whose deadline fell
    // inside the frame would drop the bytes it had read, as it must, and the frame with them.
    port->deliver(kFrameNode0);
    const Outcome outcome = indicationAndWait(60000);
    ASSERT_FALSE(outcome.code) << outcome.code.message();
    EXPECT_EQ(outcome.unit->mData, kPayload);
}

// Over a real pty: a request reaches the device, which answers from node 4.
TEST_F(RaPacketAdapterTest, TalksToADeviceOverAPty)
{
    auto pty = boost::make_shared<PtySerialPort>();
    attach(pty);
    std::thread device(
        [fd = pty->farEnd()]
        {
            std::vector<char> in;
            ASSERT_TRUE(deviceRead(fd, in, kFrameNode0.size()));
            EXPECT_EQ(in, kFrameNode0);
            ASSERT_TRUE(deviceWrite(fd, bytes({0x12, 0x34, 0x01, 0x04, 0x18, 0xDF, 0xFF, 0xF3})));
        });
    // The wait is opened before the request is sent, so the adapter is already listening when the
    // device answers.
    Probe reply = indication(0);
    // An EXPECT and not an ASSERT, because returning early would destroy a thread that has not
    // been joined and end the whole program. The checks that may return come after the join.
    EXPECT_FALSE(checked(putOnOwner(request(kPayload, 1, 0)).await()).code);
    const Outcome answer = checked(reply.await());
    device.join();
    ASSERT_FALSE(answer.code);
    EXPECT_EQ(answer.unit->mData, kPayload);
    // Addresses are one above the node number: node 4 is seen as SA 5, just as TA 1 reaches node
    // 0.
    EXPECT_EQ(answer.unit->mSA, 5);
}
} // namespace
