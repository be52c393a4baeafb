/*
 * Drives the packet adapter through a scripted serial port and checks the bytes it writes, the
 * outcomes it reports and the lines it logs. A payload opens with a two-byte command, high byte
 * first; the wire carries E4 1B, then data length, command, data and a 16-bit sum, the numbers low
 * byte first, then 1B E4. A request waits for one answer byte, 2D for success, while an indication
 * reads a packet field by field and answers it. Both share one state, so a second exchange is
 * refused until the first ends, and failures must lead back to Idle.
 */
#include "C29Fixture.h"

#include <random>

namespace
{
using namespace linktest;
using std::chrono::milliseconds;

class C29BootPacketTest : public C29Fixture
{
};

// written() grows over the whole test, so a case notes its size first and takes what was added
// after it. The start must not lie beyond the end of the bytes.
std::vector<char> tail(const std::vector<char>& all, std::size_t from)
{
    return std::vector<char>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
}

TEST_F(C29BootPacketTest, RequestsAreFramedAndAcknowledged)
{
    answerWith(bytes({0x2D}));
    struct Case
    {
        std::vector<unsigned char> payload;
        // The first packet sums 12 + 34 + AA + BB = 0x01AB, sent as AB 01; the length field, 2
        // here, is left out of the sum.
        std::vector<char> packet;
    } cases[] = {
        {ubytes({0x12, 0x34, 0xAA, 0xBB}), samplePacket()},
        {ubytes({0x00, 0x01}), bytes({0xE4, 0x1B, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x1B, 0xE4})},
    };
    for (const Case& c : cases)
    {
        const std::size_t before = written().size();
        const Outcome outcome = putAndWait(request(c.payload, 5, 7));
        ASSERT_FALSE(outcome.code);
        EXPECT_EQ(outcome.unit->mType, PacketDataUnit::Confirmation);
        EXPECT_EQ(outcome.unit->mResult, PacketDataUnit::Ok);
        EXPECT_EQ(outcome.unit->mTA, 5);
        EXPECT_EQ(outcome.unit->mSA, 7);
        EXPECT_EQ(tail(written(), before), c.packet);
    }
    // Twelve is the payload of 4 plus 8 bytes of framing: header, length, checksum and footer of 2
    // bytes each.
    EXPECT_TRUE(logged("Sending 12 characters. State -> 'waiting for send end'"));
    EXPECT_TRUE(logged("Positive acknowledge received."));
}

// Two bytes are the least because the command needs them, and 65535 the most. A refusal shows in
// the unit alone: the code stays a success, and nothing reaches the port.
TEST_F(C29BootPacketTest, PayloadLengthLimits)
{
    for (std::size_t size : {0u, 1u, 65536u})
    {
        const Outcome outcome = putAndWait(request(std::vector<unsigned char>(size, 1)));
        EXPECT_FALSE(outcome.code) << size;
        ASSERT_TRUE(outcome.unit) << size;
        EXPECT_EQ(outcome.unit->mResult, PacketDataUnit::Error) << size;
    }
    EXPECT_EQ(countLogged("Invalid message length."), 3u);
    EXPECT_TRUE(written().empty());

    answerWith(bytes({0x2D}));
    const Outcome longest = putAndWait(request(std::vector<unsigned char>(65535, 0)));
    EXPECT_FALSE(longest.code);
    const std::vector<char> packet = written();
    // 65535 payload bytes plus 8 of framing; the length field leaves out the command, so it is
    // 65533 = 0xFFFD, sent as FD FF.
    ASSERT_EQ(packet.size(), 65543u);
    EXPECT_EQ(std::vector<char>(packet.begin(), packet.begin() + 4), bytes({0xE4, 0x1B, 0xFD, 0xFF}));
}

TEST_F(C29BootPacketTest, ChecksumWrapsAtSixteenBits)
{
    // 302 * 255 = 77010, and 77010 - 65536 = 11474 = 0x2CD2, sent as D2 2C.
    std::vector<unsigned char> payload(302, 0xFF);
    answerWith(bytes({0x2D}));
    ASSERT_FALSE(putAndWait(request(payload)).code);
    const std::vector<char> packet = written();
    ASSERT_EQ(packet.size(), 310u);
    EXPECT_EQ(std::vector<char>(packet.end() - 4, packet.end()), bytes({0xD2, 0x2C, 0x1B, 0xE4}));

    // The adapter's own ACK for the coming packet is a write too, so the scripted answer is taken
    // away before it.
    port->setDevice({});
    std::vector<char> incoming = bytes({0xE4, 0x1B, 0x2C, 0x01, 0xFF, 0xFF});
    incoming.insert(incoming.end(), 300, static_cast<char>(0xFF));
    for (char byte : bytes({0xD2, 0x2C, 0x1B, 0xE4}))
        incoming.push_back(byte);
    port->deliver(incoming);
    const Outcome received = indicationAndWait(0);
    ASSERT_FALSE(received.code);
    EXPECT_EQ(received.unit->mData, payload);
}

// A negative or unknown answer ends in kTryAgain and silence in a timeout; all of them hand back a
// unit marked Error.
TEST_F(C29BootPacketTest, AcknowledgeOutcomes)
{
    struct Case
    {
        std::vector<char> answer;
        boost::system::error_code code;
        const char* line;
    } cases[] = {
        {bytes({0xA5}), kTryAgain, "Negative acknowledge received."},
        {bytes({0x00}), kTryAgain, "Unknown acknowledge value: 0x00"},
        {bytes({0x7F}), kTryAgain, "Unknown acknowledge value: 0x7F"},
        {{}, kTimedOut, nullptr},
    };
    for (const Case& c : cases)
    {
        answerWith(c.answer);
        const Outcome outcome = putAndWait(request(ubytes({0x12, 0x34})));
        const std::string line = c.line ? c.line : "silence";
        EXPECT_EQ(outcome.code, c.code) << line;
        ASSERT_TRUE(outcome.unit) << line;
        EXPECT_EQ(outcome.unit->mResult, PacketDataUnit::Error) << line;
        if (c.line)
        {
            EXPECT_TRUE(logged(line)) << line;
        }
        expectIdle();
    }
}

TEST_F(C29BootPacketTest, GoodPacketIsAcknowledgedAndHandedUp)
{
    setLogLevel(2);
    port->deliver(samplePacket());
    const Outcome outcome = indicationAndWait(0);
    ASSERT_FALSE(outcome.code);
    EXPECT_EQ(outcome.unit->mType, PacketDataUnit::Indication);
    EXPECT_EQ(outcome.unit->mData, ubytes({0x12, 0x34, 0xAA, 0xBB}));
    // The packet holds no addresses; these two values come from the adapter.
    EXPECT_EQ(outcome.unit->mTA, 0);
    EXPECT_EQ(outcome.unit->mSA, 1);
    EXPECT_EQ(written(), bytes({0x2D})) << "the ACK goes out before the handler runs";
    for (const char* line : {
             "Requesting 2 bytes for header. State -> 'WaitingForHeader'",
             "+e4+1b",
             "Length: 2 bytes. Reading 2 bytes for command. State -> 'WaitingForCommand'",
             "Command: 0x1234. Reading 2 bytes for data. State -> 'WaitingForData'",
             "Checksum: 0x01AB. Reading 2 bytes for footer. State -> 'WaitingForFooter'",
             "Valid footer. Calculated checksum: 0x01AB, Received checksum: 0x01AB",
             "Packet valid, sending ACK.",
             "Acknowledge sent. State -> 'Idle'",
         })
        EXPECT_TRUE(logged(line)) << line;
}

TEST_F(C29BootPacketTest, CommandOnlyPacket)
{
    // With a length of 0 the data step is skipped, and the checksum, 0x0001, covers the command
    // alone.
    port->deliver(bytes({0xE4, 0x1B, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x1B, 0xE4}));
    const Outcome outcome = indicationAndWait(0);
    ASSERT_FALSE(outcome.code);
    EXPECT_EQ(outcome.unit->mData, ubytes({0x00, 0x01}));
    EXPECT_TRUE(logged("No data. Reading 2 bytes for checksum. State -> 'WaitingForChecksum'"));
}

// Only a wrong checksum in a complete packet is answered, with a NAK; a bad header or footer is
// met with silence. The caller gets kFault and no unit in each case.
TEST_F(C29BootPacketTest, DamagedPackets)
{
    struct Case
    {
        std::vector<char> incoming;
        std::vector<char> answer;
        const char* line;
    } cases[] = {
        {bytes({0xE4, 0x1B, 0x02, 0x00, 0x34, 0x12, 0xAA, 0xBB, 0xAC, 0x01, 0x1B, 0xE4}), bytes({0xA5}),
         "Packet checksum error, sending NAK."},
        {bytes({0xE4, 0x1B, 0x02, 0x00, 0x34, 0x12, 0xAA, 0xBB, 0xAB, 0x01, 0xE4, 0x1B}),
         {},
         "Invalid footer received. Returning to Idle state."},
        {bytes({0x1B, 0xE4}), {}, "Invalid header received. Returning to Idle state."},
    };
    for (const Case& c : cases)
    {
        const std::size_t before = written().size();
        port->deliver(c.incoming);
        const Outcome outcome = indicationAndWait(0);
        EXPECT_EQ(outcome.code, kFault) << c.line;
        EXPECT_FALSE(outcome.unit) << c.line;
        EXPECT_EQ(tail(written(), before), c.answer) << c.line;
        EXPECT_TRUE(logged(c.line)) << c.line;
    }
    // After a bad header the next wait starts at the bytes that follow.
    port->deliver(bytes({0x1B, 0xE4}));
    port->deliver(samplePacket());
    EXPECT_EQ(indicationAndWait(0).code, kFault);
    const Outcome good = indicationAndWait(0);
    ASSERT_FALSE(good.code);
    EXPECT_EQ(good.unit->mData, ubytes({0x12, 0x34, 0xAA, 0xBB}));
}

TEST_F(C29BootPacketTest, SilentDeviceTimesTheIndicationOut)
{
    const Outcome outcome = indicationAndWait(100);
    EXPECT_EQ(outcome.code, kTimedOut);
    EXPECT_FALSE(outcome.unit);
    expectIdle();
}

TEST_F(C29BootPacketTest, PacketMustCompleteWithinThePacketTimeOfItsHeader)
{
    // No gap reaches 1 s, but the footer completes 1.5 s after the header.
    const std::vector<char> packet = samplePacket();
    port->deliver(std::vector<char>(packet.begin(), packet.begin() + 2));
    // Byte i arrives 150 * (i - 1) ms after the start, so the last data byte comes at 900 ms and
    // the first checksum byte at 1050 ms, too late for 1 s counted from the header. A limit
    // restarted for each field would let this packet through.
    for (std::size_t i = 2; i < packet.size(); ++i)
        port->deliver({packet[i]}, milliseconds(150 * static_cast<int>(i - 1)));
    const Outcome outcome = indicationAndWait(0);
    EXPECT_EQ(outcome.code, kTimedOut);
    EXPECT_FALSE(outcome.unit);
    EXPECT_TRUE(written().empty());
}

TEST_F(C29BootPacketTest, OneExchangeAtATime)
{
    Probe waiting = indication(0);
    // The request must find the indication already reading, or it would be accepted.
    ASSERT_TRUE(port->waitForReceiveCalls(1));
    const Outcome refused = putAndWait(request(ubytes({1, 2})));
    EXPECT_EQ(refused.code, kTryAgain);
    EXPECT_FALSE(refused.unit);
    EXPECT_TRUE(written().empty());
    EXPECT_TRUE(logged("Transmission already in progress."));
    port->deliver(samplePacket());
    EXPECT_FALSE(checked(waiting.await()).code) << "the indication went on";

    Probe sending = put(request(ubytes({1, 2})));
    // The first send was the ACK for the packet above; the second is this request, which now waits
    // for its answer since no device is scripted.
    ASSERT_TRUE(port->waitForSendCalls(2));
    const Outcome refusedIndication = indicationAndWait(0);
    EXPECT_EQ(refusedIndication.code, kTryAgain);
    EXPECT_TRUE(logged("Transmission already in progress. Issuing 'try_again'"));
    port->deliver(bytes({0x2D}));
    EXPECT_FALSE(checked(sending.await()).code) << "the request went on";
}

// Stops the adapter at a known point by feeding it just enough bytes and counting its receive
// calls, one for each field: after header, length and command the fourth call waits for data.
// Cancel must end the pending call with kAborted and no unit, once.
TEST_F(C29BootPacketTest, CancelInEachStateAnswersOnce)
{
    struct Case
    {
        const char* state;
        bool raw;
        bool isRequest;
        std::vector<char> incoming;
        std::size_t receiveCalls;
    } cases[] = {
        {"WaitingForAck", false, true, {}, 1},
        {"WaitingForHeader", false, false, {}, 1},
        {"WaitingForLength", false, false, bytes({0xE4, 0x1B}), 2},
        {"WaitingForData", false, false, bytes({0xE4, 0x1B, 0x02, 0x00, 0x34, 0x12}), 4},
        {"WaitingForFooter", false, false, bytes({0xE4, 0x1B, 0x02, 0x00, 0x34, 0x12, 0xAA, 0xBB, 0xAB, 0x01}), 6},
        {"raw echo", true, true, {}, 1},
    };
    for (const Case& c : cases)
    {
        // A canceled adapter does not recover, so each case builds its own; the local port and
        // adapter hide the fixture's.
        auto bridge = boost::make_shared<SerialBridge>(owner);
        auto port = boost::make_shared<ScriptedSerialPort>();
        onOwner([&] { return bridge->setAdapter(port), true; });
        auto adapter = boost::make_shared<TiC29BootPacketAdapter>(bridge);
        if (c.raw)
        {
            Probe on;
            adapter->asyncPutRequest(parameter(kRawOn), on.handler());
            ASSERT_FALSE(on.await().code);
        }
        const std::size_t callsBefore = port->receiveCalls().size();
        port->deliver(c.incoming);
        Probe probe;
        if (c.isRequest)
            adapter->asyncPutRequest(request(ubytes({1, 2})), probe.handler());
        else
            adapter->asyncGetIndication(0, probe.handler());
        ASSERT_TRUE(port->waitForReceiveCalls(callsBefore + c.receiveCalls)) << c.state;
        adapter->cancel();
        const Outcome outcome = checked(probe.await());
        EXPECT_EQ(outcome.code, kAborted) << c.state;
        EXPECT_FALSE(outcome.unit) << c.state;
        // Destruction could still complete the handler a second time, so the calls are counted
        // after it.
        onOwner([&] { return adapter.reset(), bridge.reset(), true; });
        EXPECT_EQ(probe.calls(), 1) << c.state;
    }
}

// Canceling is final: packet requests and indications end with kAborted and no unit, whereas
// parameter changes still get a confirmation, marked Error.
TEST_F(C29BootPacketTest, AfterCancel)
{
    adapter->cancel();
    onOwner([] { return true; });
    EXPECT_TRUE(adapter->isCanceled());
    EXPECT_EQ(adapter->getAdapterName(), "Canceled/destroyed adapter.");
    const Outcome packet = putAndWait(request(ubytes({1, 2})));
    EXPECT_EQ(packet.code, kAborted);
    EXPECT_FALSE(packet.unit);
    EXPECT_EQ(indicationAndWait(0).code, kAborted);
    EXPECT_EQ(parameterResult(R"({"param":"baudrate", "value":115200})"), PacketDataUnit::Error);
    EXPECT_EQ(parameterResult(kRawOn), PacketDataUnit::Error) << "the clearing of the line was aborted";
    // This request takes the raw path although the switch above answered Error. That path reports
    // the failure in the unit and keeps a success code, unlike the packet path.
    const Outcome raw = putAndWait(request(ubytes({1, 2})));
    EXPECT_FALSE(raw.code);
    ASSERT_TRUE(raw.unit);
    EXPECT_EQ(raw.unit->mResult, PacketDataUnit::Error);
    EXPECT_TRUE(logged("Failed to send raw data: Operation canceled"));
}

// Values are checked by type: text for a number and 1 for a boolean are refused, as are an absent
// value and broken JSON. Each answer is a confirmation with a success code, so the verdict is in
// the unit.
TEST_F(C29BootPacketTest, Parameters)
{
    struct Case
    {
        std::string json;
        PacketDataUnit::PacketDataUnitResult result;
    } cases[] = {
        {R"({"param":"baudrate", "value":115200})", PacketDataUnit::Ok},
        {R"({"param":"baudrate", "value":"115200"})", PacketDataUnit::Error},
        {R"({"param":"enable_raw_mode", "value":1})", PacketDataUnit::Error},
        {kRawOff, PacketDataUnit::Ok},
        {R"({"param":"enable_raw_mode"})", PacketDataUnit::Error},
        {R"({"param":"auto_baud", "value":{}})", PacketDataUnit::Error},
        {"{", PacketDataUnit::Error},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(parameterResult(c.json), c.result) << c.json;
        EXPECT_TRUE(logged("Parameter change requests: " + c.json)) << c.json;
    }
    // Still in packet mode: the request is framed.
    answerWith(bytes({0x2D}));
    ASSERT_FALSE(putAndWait(request(ubytes({0x00, 0x01}))).code);
    EXPECT_EQ(written().size(), 10u);
}

TEST_F(C29BootPacketTest, InterfaceValues)
{
    EXPECT_EQ(adapter->getAdapterName(), "scripted-serial");
    EXPECT_FALSE(adapter->isFullDuplex());
    EXPECT_EQ(adapter->getMaxPacketSize(), 2048u);
    // Starting from -1 each, a sum of 0 shows that the counters were written.
    int first = -1, second = -1;
    adapter->getErrorCounters(&first, &second);
    EXPECT_EQ(first + second, 0);
}

// Fixed seeds make a failing input repeatable. Each round starts with a good packet, followed by
// noise in which every third byte is E4, so that a chance 1B after it can pass for a header.
TEST_F(C29BootPacketTest, RandomInputAlwaysEndsEachWaitOnceAndBackInIdle)
{
    for (unsigned int seed = 1; seed <= 5; ++seed)
    {
        std::mt19937 generator(seed);
        std::uniform_int_distribution<int> byte(0, 255);
        std::vector<char> noise = samplePacket();
        noise.resize(300);
        for (std::size_t i = 12; i < noise.size(); ++i)
            noise[i] = static_cast<char>(i % 3 == 0 ? 0xE4 : byte(generator));
        port->deliver(noise);
        // A wait that fails on its header uses up two bytes, so 300 bytes take about 150 waits;
        // the limit of 200 keeps the loop finite.
        for (int wait = 0; wait < 200 && port->waitingBytes() > 0; ++wait)
        {
            const Outcome outcome = indicationAndWait(30);
            EXPECT_TRUE(!outcome.code || outcome.code == kFault || outcome.code == kTimedOut) << outcome.code;
        }
        ASSERT_EQ(port->waitingBytes(), 0u);
        expectIdle();
    }
}

// Over a real pty, with a device thread that acknowledges a request and sends a packet of its own.
TEST_F(C29BootPacketTest, TalksToADeviceOverAPty)
{
    auto pty = boost::make_shared<PtySerialPort>();
    attach(pty);
    std::thread device(
        [fd = pty->farEnd()]
        {
            std::vector<char> in;
            ASSERT_TRUE(deviceRead(fd, in, 12));
            EXPECT_EQ(in, samplePacket());
            ASSERT_TRUE(deviceWrite(fd, bytes({0x2D})));
            // Length 1, command 0x0002, data 7F and the sum 02 + 00 + 7F = 0x81. It follows the
            // ACK at once, so it may arrive before the indication is requested and must be kept
            // until then.
            ASSERT_TRUE(deviceWrite(fd, bytes({0xE4, 0x1B, 0x01, 0x00, 0x02, 0x00, 0x7F, 0x81, 0x00, 0x1B, 0xE4})));
            ASSERT_TRUE(deviceRead(fd, in, 1));
            EXPECT_EQ(in, bytes({0x2D}));
        });
    ASSERT_EQ(parameterResult(R"({"param":"baudrate", "value":115200})"), PacketDataUnit::Ok);
    const Outcome confirmed = putAndWait(request(ubytes({0x12, 0x34, 0xAA, 0xBB})));
    EXPECT_FALSE(confirmed.code);
    EXPECT_EQ(confirmed.unit->mResult, PacketDataUnit::Ok);
    const Outcome received = indicationAndWait(5000);
    ASSERT_FALSE(received.code);
    EXPECT_EQ(received.unit->mData, ubytes({0x00, 0x02, 0x7F}));
    // The thread's own checks, the adapter's ACK last, are complete only after this.
    device.join();
}
} // namespace
