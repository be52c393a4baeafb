/*
 * Tests StellarisPacketAdapter, which wraps each payload in a packet of size byte, checksum byte
 * and data, and expects 0xCC as acknowledge. A request waits for that byte; an indication reads
 * the size, then the rest, checks the sum and answers 0xCC or 0x33 itself. One exchange runs at a
 * time, so the tests end many failure cases with expectIdle(), which shows that a new request is
 * accepted. Auto-baud settings are stored first and used when "baudrate" arrives. The device is a
 * scripted port or, at the end, a real pty.
 */
#include "comm/serial_link/AdapterFixture.h"
#include "comm/stellaris_packet/StellarisPacketAdapter.h"

#include <numeric>
#include <random>

namespace
{
using namespace linktest;
using std::chrono::milliseconds;

const std::string kBaudrate = R"({"param":"baudrate", "value":115200})";

class StellarisPacketTest : public AdapterFixture<StellarisPacketAdapter>
{
public:
    StellarisPacketTest() { setLogLevel(1); }

    // The device acknowledges every packet with `answer`.
    void acknowledgeWith(std::vector<char> answer)
    {
        port->setDevice([this, answer](const std::vector<char>&) { port->deliver(answer); });
    }

    // Refusals arrive as an Error result in a normal confirmation, so the error code must be clear
    // in either case.
    PacketDataUnit::PacketDataUnitResult parameterResult(const std::string& json)
    {
        const Outcome outcome = putAndWait(parameter(json));
        EXPECT_FALSE(outcome.code);
        EXPECT_EQ(outcome.unit->mType, PacketDataUnit::ChangeParameterConfirmation);
        return outcome.unit->mResult;
    }

    // A request goes through again: the adapter is Idle.
    void expectIdle()
    {
        // Replaces whatever device script the test had set on the port. An adapter stuck in
        // another state would refuse the request with kTryAgain.
        acknowledgeWith(bytes({0xCC}));
        const Outcome outcome = putAndWait(request(ubytes({0x7E})));
        EXPECT_FALSE(outcome.code) << "the adapter did not return to Idle";
    }
};

TEST_F(StellarisPacketTest, RequestsAreFramedWithSizeAndChecksum)
{
    acknowledgeWith(bytes({0xCC}));
    // 253 data bytes are the most that fit: with the size and checksum bytes the packet has 255,
    // the largest value of the size byte.
    std::vector<unsigned char> longest(253);
    std::iota(longest.begin(), longest.end(), 0);
    // The data are 0 to 252, whose sum is 253 * 252 / 2 = 31878. The checksum keeps the low 8
    // bits: 31878 % 256 = 134.
    std::vector<char> longestPacket = {static_cast<char>(0xFF), static_cast<char>(253 * 252 / 2 % 256)};
    longestPacket.insert(longestPacket.end(), longest.begin(), longest.end());
    // The size counts itself and the checksum, so an empty payload gives 2. For 0x80 and 0x90 the
    // sum is 0x110, and 0x10 remains.
    struct Case
    {
        std::vector<unsigned char> payload;
        std::vector<char> packet;
    } cases[] = {
        {{}, bytes({0x02, 0x00})},
        {ubytes({0x80, 0x90}), bytes({0x04, 0x10, 0x80, 0x90})},
        {longest, longestPacket},
    };
    for (const Case& c : cases)
    {
        // The port keeps the bytes of earlier cases, so each case compares just what was added
        // after this point.
        const std::size_t before = written().size();
        const Outcome outcome = putAndWait(request(c.payload, 5, 7));
        ASSERT_FALSE(outcome.code);
        EXPECT_EQ(outcome.unit->mType, PacketDataUnit::Confirmation);
        EXPECT_EQ(outcome.unit->mResult, PacketDataUnit::Ok);
        EXPECT_EQ(outcome.unit->mTA, 5);
        EXPECT_EQ(outcome.unit->mSA, 7);
        const std::vector<char> all = written();
        EXPECT_EQ(std::vector<char>(all.begin() + before, all.end()), c.packet);
    }
    EXPECT_TRUE(logged("Sending 2 characters. State -> 'waiting for send end'"));
    EXPECT_TRUE(logged("Positive acknowledge received."));
}

TEST_F(StellarisPacketTest, TooLongPayloadIsRefusedUnwritten)
{
    // 254 bytes of data would need a size of 256, which one byte cannot hold, so the request fails
    // before anything is sent.
    const Outcome outcome = putAndWait(request(std::vector<unsigned char>(254, 1)));
    EXPECT_EQ(outcome.code, kMessageSize);
    EXPECT_FALSE(outcome.unit);
    EXPECT_TRUE(written().empty());
    EXPECT_TRUE(logged("Excessive message length."));
}

TEST_F(StellarisPacketTest, AcknowledgeBytes)
{
    // Zeros are skipped while waiting for the acknowledge. Another byte than 0xCC counts as a
    // refusal, be it 0x33 or 0x01, and then the unit with Error comes along with kTryAgain.
    struct Case
    {
        std::vector<char> answer;
        boost::system::error_code code;
        PacketDataUnit::PacketDataUnitResult result;
    } cases[] = {
        {bytes({0x00, 0x00, 0xCC}), kSuccess, PacketDataUnit::Ok},
        {bytes({0x33}), kTryAgain, PacketDataUnit::Error},
        {bytes({0x01}), kTryAgain, PacketDataUnit::Error},
    };
    for (const Case& c : cases)
    {
        acknowledgeWith(c.answer);
        const Outcome outcome = putAndWait(request(ubytes({0x20})));
        EXPECT_EQ(outcome.code, c.code);
        ASSERT_TRUE(outcome.unit);
        EXPECT_EQ(outcome.unit->mResult, c.result);
    }
    // The two leading zeros of the first case are logged one by one; the two refusals come from
    // the other cases.
    EXPECT_EQ(countLogged("Zero received. Continue waiting for ackn."), 2u);
    EXPECT_EQ(countLogged("Negative acknowledge received. Issue try again."), 2u);
    expectIdle();
}

TEST_F(StellarisPacketTest, NoAcknowledgeEndsTheRequestAfterItsTimeLimit)
{
    // Zeros do not count as an answer, but they must not extend the wait either: a limit restarted
    // at each zero would never run out on the second device.
    struct Case
    {
        const char* name;
        bool zerosForEver;
    } cases[] = {
        {"silent device", false},
        {"device that sends only zeros", true},
    };
    for (const Case& c : cases)
    {
        // Each case gets a fresh port, so the endless zeros cannot leak into the checks that
        // follow.
        auto device = boost::make_shared<ScriptedSerialPort>();
        attach(device);
        if (c.zerosForEver)
        {
            // Every zero is logged: keep the lines out.
            setLogLevel(0);
            device->flood(0x00);
        }
        const auto start = std::chrono::steady_clock::now();
        const Outcome outcome = putAndWait(request(ubytes({0x20}), 2, 0));
        EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(2900)) << c.name;
        EXPECT_EQ(outcome.code, kTimedOut) << c.name;
        ASSERT_TRUE(outcome.unit) << c.name;
        EXPECT_EQ(outcome.unit->mType, PacketDataUnit::Confirmation) << c.name;
        EXPECT_EQ(outcome.unit->mResult, PacketDataUnit::Error) << c.name;
    }
    // Only the silent device adds this line, because the other case ran at log level 0.
    EXPECT_EQ(countLogged("No acknowledge received."), 1u);
    setLogLevel(1);
    // expectIdle() scripts the fixture's own port, so that port has to be attached again first.
    attach(port);
    expectIdle();
}

TEST_F(StellarisPacketTest, GoodPacketIsAcknowledgedAndHandedUp)
{
    // The first packet has a leading zero, which is skipped as filler: size 3, checksum 0x40, data
    // 0x40. In the second, 0x70 + 0x80 gives the checksum 0xF0, and size 4 leaves two data bytes.
    struct Case
    {
        std::vector<char> incoming;
        std::vector<unsigned char> payload;
    } cases[] = {
        {bytes({0x00, 0x03, 0x40, 0x40}), ubytes({0x40})},
        {bytes({0x04, 0xF0, 0x70, 0x80}), ubytes({0x70, 0x80})},
    };
    for (const Case& c : cases)
    {
        const std::size_t before = written().size();
        port->deliver(c.incoming);
        const Outcome outcome = indicationAndWait(0);
        ASSERT_FALSE(outcome.code);
        EXPECT_EQ(outcome.unit->mType, PacketDataUnit::Indication);
        EXPECT_EQ(outcome.unit->mData, c.payload);
        EXPECT_EQ(outcome.unit->mResult, PacketDataUnit::Ok);
        EXPECT_EQ(outcome.unit->mTA, 0);
        EXPECT_EQ(outcome.unit->mSA, 0);
        // Exactly one byte goes out per packet, and it is there by the time the outcome is known.
        EXPECT_EQ(written().size(), before + 1);
        EXPECT_EQ(written().back(), static_cast<char>(0xCC)) << "the acknowledge goes out before the handler runs";
    }
    EXPECT_TRUE(logged("WaitingForBeginData. Receive end. Zero received. Wait for next character."));
    EXPECT_TRUE(logged("WaitingForEndData. Receive end. Complete packet received of length 2. State -> "
                       "'WaitingForEndData'"));
    EXPECT_TRUE(logged("Checksum OK."));
}

TEST_F(StellarisPacketTest, SizeByteSetsTheLengthRead)
{
    // 0x84 is 132, so 131 bytes follow: the checksum and 130 data bytes. Taken as a signed char
    // the size would be -124, so the case guards the conversion. The data are zeros and sum to 0.
    std::vector<char> incoming = {static_cast<char>(0x84), 0};
    incoming.insert(incoming.end(), 130, 0);
    port->deliver(incoming);
    const Outcome outcome = indicationAndWait(0);
    ASSERT_FALSE(outcome.code);
    EXPECT_EQ(outcome.unit->mData.size(), 130u);
    EXPECT_TRUE(logged("WaitingForBeginData. Receive end. New msg of length 131. State -> 'WaitingForEndData'"));
}

TEST_F(StellarisPacketTest, BadChecksumIsRefusedWithNak)
{
    // Level 2 adds the dump of what followed the size byte: checksum 0x41 and data 0x40, whose sum
    // is 0x40.
    setLogLevel(2);
    port->deliver(bytes({0x03, 0x41, 0x40}));
    // The message goes to standard output and not to the log, so the capture must start before the
    // indication.
    testing::internal::CaptureStdout();
    const Outcome outcome = indicationAndWait(0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(outcome.code, kFault);
    EXPECT_FALSE(outcome.unit);
    EXPECT_EQ(written(), bytes({0x33}));
    EXPECT_EQ(out, "Checksum Error\n");
    EXPECT_TRUE(logged("+41+40"));
    expectIdle();
}

TEST_F(StellarisPacketTest, SizeOneIsADamagedPacket)
{
    // A size below 2 leaves no room for the checksum byte, so the packet is answered with 0x33
    // without further bytes.
    port->deliver(bytes({0x01}));
    const Outcome outcome = indicationAndWait(0);
    EXPECT_EQ(outcome.code, kFault);
    EXPECT_FALSE(outcome.unit);
    EXPECT_EQ(written(), bytes({0x33}));
    expectIdle();
}

TEST_F(StellarisPacketTest, SilentDeviceTimesTheIndicationOut)
{
    // A line that stays quiet for the 100 ms must also take the adapter out of its waiting state,
    // or the next request would be refused.
    const Outcome outcome = indicationAndWait(100);
    EXPECT_EQ(outcome.code, kTimedOut);
    EXPECT_FALSE(outcome.unit);
    expectIdle();
}

TEST_F(StellarisPacketTest, OneExchangeAtATime)
{
    Probe waiting = indication(0);
    // The read must have begun before the request is put, so that the request meets a busy
    // adapter.
    ASSERT_TRUE(port->waitForReceiveCalls(1));
    const Outcome refused = putAndWait(request(ubytes({1})));
    EXPECT_EQ(refused.code, kTryAgain);
    EXPECT_FALSE(refused.unit);
    EXPECT_TRUE(logged("Transmission already in progress."));
    EXPECT_TRUE(written().empty());
    // Size 3, checksum 0x40, data 0x40: a good packet, which the pending indication can still take
    // after the refusal.
    port->deliver(bytes({0x03, 0x40, 0x40}));
    EXPECT_FALSE(checked(waiting.await()).code) << "the indication went on";

    Probe sending = put(request(ubytes({2})));
    // The first send was the 0xCC for the packet above; the second is this request, which now
    // waits for its acknowledge.
    ASSERT_TRUE(port->waitForSendCalls(2));
    const Outcome refusedIndication = indicationAndWait(0);
    EXPECT_EQ(refusedIndication.code, kTryAgain);
    EXPECT_TRUE(logged("Transmission already in progress. Issuing 'try_again'"));
    port->deliver(bytes({0xCC}));
    EXPECT_FALSE(checked(sending.await()).code) << "the request went on";
}

TEST_F(StellarisPacketTest, CancelInEachStateAnswersOnce)
{
    // In the last case the size byte 5 announces four more bytes and just one comes, so the
    // adapter stays in the middle of the packet.
    struct Case
    {
        const char* state;
        bool isRequest;
        std::vector<char> incoming;
    } cases[] = {
        {"WaitingForAck", true, {}},
        {"WaitingForBeginData", false, {}},
        {"WaitingForEndData", false, bytes({0x05, 0x00})},
    };
    for (const Case& c : cases)
    {
        // Each case builds its own bridge, port and adapter, since a canceled adapter accepts no
        // further exchange. The local names hide those of the fixture.
        auto bridge = boost::make_shared<SerialBridge>(owner);
        auto port = boost::make_shared<ScriptedSerialPort>();
        // The bridge is changed on the owner thread. The comma makes the lambda return true
        // whatever setAdapter() gives.
        onOwner([&] { return bridge->setAdapter(port), true; });
        auto adapter = boost::make_shared<StellarisPacketAdapter>(bridge);
        port->deliver(c.incoming);
        Probe probe;
        if (c.isRequest)
            adapter->asyncPutRequest(request(ubytes({1})), probe.handler());
        else
            adapter->asyncGetIndication(0, probe.handler());
        // With nothing incoming, the first receive call is the one that waits. After 0x05 0x00 the
        // second call waits for the rest of the packet.
        ASSERT_TRUE(port->waitForReceiveCalls(c.incoming.empty() ? 1 : 2)) << c.state;
        adapter->cancel();
        const Outcome outcome = checked(probe.await());
        EXPECT_EQ(outcome.code, kAborted) << c.state;
        EXPECT_FALSE(outcome.unit) << c.state;
        // The stack goes on the owner thread, once nothing of it is pending.
        onOwner([&] { return adapter.reset(), bridge.reset(), true; });
        // Counted after the adapter is gone, so a second answer given during its destruction would
        // show as 2.
        EXPECT_EQ(probe.calls(), 1) << c.state;
    }
}

TEST_F(StellarisPacketTest, AfterCancelEverythingEndsAborted)
{
    adapter->cancel();
    // This job does nothing itself: it lets the owner thread get through work that cancel() has
    // queued before the state is read.
    onOwner([] { return true; });
    EXPECT_TRUE(adapter->isCanceled());
    EXPECT_EQ(adapter->getAdapterName(), "Canceled/destroyed adapter.");
    const Outcome sent = putAndWait(request(ubytes({1})));
    EXPECT_EQ(sent.code, kAborted);
    EXPECT_FALSE(sent.unit);
    EXPECT_EQ(indicationAndWait(0).code, kAborted);
    // The parameter message still completes with a confirmation, so Error is expected here and not
    // kAborted.
    EXPECT_EQ(parameterResult(kBaudrate), PacketDataUnit::Error);
}

TEST_F(StellarisPacketTest, InterfaceValues)
{
    EXPECT_EQ(adapter->getAdapterName(), "scripted-serial");
    EXPECT_FALSE(adapter->isFullDuplex());
    EXPECT_EQ(adapter->getMaxPacketSize(), 2048u);
    int first = -1, second = -1;
    adapter->getErrorCounters(&first, &second);
    EXPECT_EQ(first + second, 0);
}

TEST_F(StellarisPacketTest, AutobaudOnASilentDeviceMakesItsAttempts)
{
    // 1000 / 300 is rounded down to 3 attempts. Each sends two 0x55 bytes, six in total, and the
    // remaining count is logged as 2 and 1.
    EXPECT_EQ(parameterResult(R"({"param":"auto_baud", "value":{"timeout_ms":1000, "spacing_ms":300}})"),
              PacketDataUnit::Ok);
    EXPECT_TRUE(written().empty());
    EXPECT_EQ(parameterResult(kBaudrate), PacketDataUnit::Error);
    EXPECT_EQ(written(), bytes({0x55, 0x55, 0x55, 0x55, 0x55, 0x55}));
    EXPECT_TRUE(logged("Autobaud no response, remaining attempts: 2."));
    EXPECT_TRUE(logged("Autobaud no response, remaining attempts: 1."));
    EXPECT_EQ(countLogged("Sending autobaud characters."), 3u);
}

TEST_F(StellarisPacketTest, AutobaudAcceptsTheAcknowledgeAfterAWrongByte)
{
    ASSERT_EQ(parameterResult(R"({"param":"auto_baud", "value":{"timeout_ms":4000, "spacing_ms":2000}})"),
              PacketDataUnit::Ok);
    // The wrong 0x00 does not end the attempt: the wait goes on and takes the 0xCC behind it. One
    // pair of 0x55 on the wire shows that the second of the two attempts (4000 / 2000) was not
    // needed.
    acknowledgeWith(bytes({0x00, 0xCC}));
    EXPECT_EQ(parameterResult(kBaudrate), PacketDataUnit::Ok);
    EXPECT_EQ(written(), bytes({0x55, 0x55}));
    EXPECT_TRUE(logged("Autobaud invalid response."));
    EXPECT_TRUE(logged("Waiting for next character."));
    EXPECT_TRUE(logged("Autobaud valid response."));
}

TEST_F(StellarisPacketTest, BadAutobaudSettingsAreRefusedAndKeepTheOldOnes)
{
    // These settings allow one attempt. If a refused message had changed them in part, for example
    // to a timeout of 1000, more than one pair of 0x55 would be sent below.
    ASSERT_EQ(parameterResult(R"({"param":"auto_baud", "value":{"timeout_ms":100, "spacing_ms":100}})"),
              PacketDataUnit::Ok);
    const std::string refused[] = {
        R"({"param":"auto_baud", "value":"fast"})",
        R"({"param":"auto_baud", "value":{"timeout_ms":1000}})",
        R"({"param":"auto_baud", "value":{"timeout_ms":-1000, "spacing_ms":100}})",
        R"({"param":"auto_baud", "value":{"timeout_ms":1000, "spacing_ms":-1}})",
        R"({"param":"receive_burst_size", "value":1})",
    };
    for (const std::string& json : refused)
        EXPECT_EQ(parameterResult(json), PacketDataUnit::Error) << json;
    EXPECT_EQ(parameterResult(kBaudrate), PacketDataUnit::Error);
    EXPECT_EQ(written(), bytes({0x55, 0x55})) << "one attempt: the settings from before";
    EXPECT_FALSE(logged("Parameter change requests: " + kBaudrate)) << "this adapter logs no parameter messages";
}

TEST_F(StellarisPacketTest, RandomInputAlwaysEndsEachWaitOnceAndBackInIdle)
{
    // Fixed seeds make the noise the same in each run, so a failing seed can be run again.
    for (unsigned int seed = 1; seed <= 5; ++seed)
    {
        std::mt19937 generator(seed);
        std::uniform_int_distribution<int> byte(0, 255);
        std::vector<char> noise(200);
        for (char& value : noise)
            value = static_cast<char>(byte(generator));
        port->deliver(noise);
        // A wait may end with a packet that happens to be good, a damaged one, or a timeout when a
        // size byte promises more than is left. The limit of 50 keeps the loop finite if the
        // adapter stops taking bytes.
        for (int wait = 0; wait < 50 && port->waitingBytes() > 0; ++wait)
        {
            const Outcome outcome = indicationAndWait(30);
            EXPECT_TRUE(!outcome.code || outcome.code == kFault || outcome.code == kTimedOut) << outcome.code;
        }
        // Leftover noise would be read as the answer to the request in expectIdle(), so the port
        // must be empty first.
        ASSERT_EQ(port->waitingBytes(), 0u);
        expectIdle();
        // expectIdle() left a device that answers each write with 0xCC. Without this reset it
        // would also react to the acknowledges in the next round and add bytes to the noise.
        port->setDevice({});
    }
}

// Over a real pty, with a device thread that answers auto-baud, acknowledges a request and sends a packet.
TEST_F(StellarisPacketTest, TalksToADeviceOverAPty)
{
    auto pty = boost::make_shared<PtySerialPort>();
    attach(pty);
    std::thread device(
        [fd = pty->farEnd()]
        {
            std::vector<char> in;
            ASSERT_TRUE(deviceRead(fd, in, 2));
            EXPECT_EQ(in, bytes({0x55, 0x55}));
            ASSERT_TRUE(deviceWrite(fd, bytes({0xCC})));
            ASSERT_TRUE(deviceRead(fd, in, 4));
            // The checksum of the request is 0x12 + 0x21 = 0x33, and size 4 covers the two data
            // bytes plus two.
            EXPECT_EQ(in, bytes({0x04, 0x33, 0x12, 0x21}));
            ASSERT_TRUE(deviceWrite(fd, bytes({0x00, 0xCC})));
            // Sent right after the acknowledge, perhaps before the indication is asked for; the
            // bytes then wait in the pty. Size 5 means three data bytes, with the checksum 1 + 2 +
            // 3 = 6.
            ASSERT_TRUE(deviceWrite(fd, bytes({0x05, 0x06, 0x01, 0x02, 0x03})));
            ASSERT_TRUE(deviceRead(fd, in, 1));
            EXPECT_EQ(in, bytes({0xCC}));
        });
    // 5000 / 5000 gives one attempt, matching the single pair of 0x55 that the device reads.
    ASSERT_EQ(parameterResult(R"({"param":"auto_baud", "value":{"timeout_ms":5000, "spacing_ms":5000}})"),
              PacketDataUnit::Ok);
    ASSERT_EQ(parameterResult(kBaudrate), PacketDataUnit::Ok);
    const Outcome confirmed = putAndWait(request(ubytes({0x12, 0x21})));
    EXPECT_FALSE(confirmed.code);
    EXPECT_EQ(confirmed.unit->mResult, PacketDataUnit::Ok);
    const Outcome received = indicationAndWait(5000);
    ASSERT_FALSE(received.code);
    EXPECT_EQ(received.unit->mData, ubytes({0x01, 0x02, 0x03}));
    // The device thread ends after it has read the 0xCC for its packet, so the join also waits for
    // that last check.
    device.join();
}
} // namespace
