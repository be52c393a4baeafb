/*
 * Runs the Modbus packet adapter against scripted ports and checks both of its framings: RTU, with
 * a CRC and an end marked by silence, and MBAP, with a length field, on a port that reports itself
 * as a socket. Requests are compared with the bytes the port was given. For reception a test puts
 * bytes on the port, waits for an indication, and then looks at the result, the read sizes, the
 * log and the error counter. Rejected frames end a wait with a timeout code, so the counter or the
 * log has to tell them from a silent line. The CRC itself is compared with a Python
 * implementation.
 */
#include "comm/modbus_packet/ModbusPacketAdapter.h"

#include "comm/modbus_packet/ModbusCrc.h"
#include "comm/ra_packet/CrcOracle.h"
#include "comm/serial_link/AdapterFixture.h"

#include <chrono>
#include <iomanip>
#include <random>
#include <sstream>

namespace
{
using namespace linktest;
using std::chrono::milliseconds;

// A scripted port that says it is a TCP stream, so the adapter frames with MBAP.
class ScriptedStreamPort : public ScriptedSerialPort
{
public:
    SerialAdapterType getType() override { return SocketSerial; }
};

class ModbusPacketAdapterTest : public AdapterFixture<ModbusPacketAdapter>
{
public:
    // A refused parameter comes back as a unit with an Error result and not as an error code, so
    // callers look at mResult.
    Outcome setParameter(const std::string& json) { return putAndWait(parameter(json)); }

    // An RTU frame ends at a silence of the break time. The frames here arrive whole, but a reader thread
    // that a loaded machine starts later than the default 25 ms break would see a silence inside them.
    void SetUp() override
    {
        ASSERT_EQ(setParameter(R"({"param":"rtu_break_timeout_ms", "value":250})").unit->mResult,
                  PacketDataUnit::Ok);
    }

    // The read sizes, in call order, show how the receiver looked for the end of a frame: by
    // single bytes until silence, or by one block when the length is known.
    std::vector<unsigned short> receiveCounts() const
    {
        std::vector<unsigned short> counts;
        for (const auto& call : port->receiveCalls())
            counts.push_back(call.count);
        return counts;
    }

    // Returns the second counter, which grows by one for a rejected frame in these tests. The
    // first is checked to be 0 on the way.
    int receiveErrors()
    {
        // Starting from -1 makes a counter that was not written differ from a real count of 0.
        int first = -1;
        int second = -1;
        // The counters are read through onOwner. The comma expression passes on a plain 0 as the
        // call's result, since the values come back through the two references to locals.
        onOwner([&] { return adapter->getErrorCounters(&first, &second), 0; });
        EXPECT_EQ(first, 0);
        return second;
    }
};

// The CRC follows the frame with its low byte first, as Modbus RTU requires: 0x9B39 is appended as
// 0x39, 0x9B.
std::vector<char> withCrc(std::vector<char> frame)
{
    const unsigned short crc = modbusCrc(reinterpret_cast<const unsigned char*>(frame.data()), frame.size());
    frame.push_back(static_cast<char>(crc & 0xFF));
    frame.push_back(static_cast<char>(crc >> 8));
    return frame;
}

TEST(ModbusCrcTest, MatchesTheOracle)
{
    // The fixed seed gives the same buffers on every run, so a mismatch can be repeated.
    std::mt19937 generator(3);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<std::vector<unsigned char>> buffers(100);
    std::ostringstream input;
    for (std::size_t i = 0; i < buffers.size(); ++i)
    {
        // Lengths go from 0 to 297 in steps of 3, so the empty buffer is covered too.
        buffers[i].resize(i * 3);
        for (auto& value : buffers[i])
            value = static_cast<unsigned char>(byte(generator));
        // The cast to int makes the stream print a number instead of a character. The width
        // applies to one output only and is set again for each byte, because the Python side needs
        // two digits per byte.
        for (unsigned char value : buffers[i])
            input << std::hex << std::setw(2) << std::setfill('0') << int(value);
        // One line per buffer keeps answers and buffers in step. The empty buffer gives a blank
        // line, which Python turns into zero bytes and still answers.
        input << "\n";
    }
    const std::string output = crcoracle::runPython("import sys, crcmod.predefined\n"
                                                    "crc = crcmod.predefined.mkPredefinedCrcFun('modbus')\n"
                                                    "for line in sys.stdin:\n"
                                                    "    print(crc(bytes.fromhex(line.strip())))\n",
                                                    input.str());
    std::istringstream lines(output);
    for (const auto& buffer : buffers)
    {
        unsigned int expected = 0;
        // If Python or its crcmod module does not run, no number can be read, and the test stops
        // here with the output it did get.
        ASSERT_TRUE(lines >> expected) << "the oracle gave no answer: " << output;
        EXPECT_EQ(modbusCrc(buffer.data(), buffer.size()), expected);
    }
}

struct FramingCase
{
    unsigned char ta;
    std::vector<unsigned char> pdu;
    std::vector<char> rtu;
    std::vector<char> mbap;
};

TEST_F(ModbusPacketAdapterTest, RequestsAreFramedForTheKindOfPort)
{
    // The RTU form is address, PDU and CRC. The MBAP form has no CRC; its length field counts the
    // address and the PDU, so 5 PDU bytes give 6 and an empty PDU gives 1. The transaction number
    // is expected to be 0 for each request.
    const std::vector<FramingCase> cases = {
        {0x01, ubytes({0x03, 0x00, 0x00, 0x00, 0x01}), bytes({0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A}),
         bytes({0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x01})},
        {0x11, ubytes({0x03, 0x00, 0x6B, 0x00, 0x03}), bytes({0x11, 0x03, 0x00, 0x6B, 0x00, 0x03, 0x76, 0x87}),
         bytes({0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x11, 0x03, 0x00, 0x6B, 0x00, 0x03})},
        {0x01, ubytes({}), bytes({0x01, 0x7E, 0x80}), bytes({0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01})},
    };
    auto stream = boost::make_shared<ScriptedStreamPort>();
    for (const FramingCase& testCase : cases)
    {
        // The previous round left the stream attached, so the serial port has to be put back
        // before the RTU half.
        attach(port);
        const Outcome rtu = putAndWait(request(testCase.pdu, testCase.ta, 9));
        ASSERT_FALSE(rtu.code);
        EXPECT_EQ(rtu.unit->mType, PacketDataUnit::Confirmation);
        EXPECT_EQ(rtu.unit->mResult, PacketDataUnit::Ok);
        EXPECT_EQ(rtu.unit->mTA, testCase.ta);
        EXPECT_EQ(rtu.unit->mSA, 9);
        // The port keeps the sends of earlier rounds, so the last one belongs to this case.
        EXPECT_EQ(port->sendCalls().back().data, testCase.rtu);

        attach(stream);
        ASSERT_FALSE(putAndWait(request(testCase.pdu, testCase.ta, 9)).code);
        EXPECT_EQ(stream->sendCalls().back().data, testCase.mbap);
    }
}

TEST_F(ModbusPacketAdapterTest, SentDumpAtLevelTwo)
{
    setLogLevel(2);
    ASSERT_FALSE(putAndWait(request(ubytes({0x03, 0x00, 0x00, 0x00, 0x01}), 1)).code);
    // The dump shows the frame as it goes out, address and CRC included. Sent bytes are marked
    // with a minus, received ones with a plus.
    EXPECT_TRUE(logged("[RTU2]:-01-03-00-00-00-01-84-0a"));
}

TEST_F(ModbusPacketAdapterTest, RtuFrameEndsBySilence)
{
    setLogLevel(2);
    const std::vector<char> frame = bytes({0x01, 0x03, 0x02, 0x00, 0x2A, 0x39, 0x9B});
    // Ties the literal bytes to withCrc, so a wrong constant fails here and not as a puzzling
    // reception error.
    ASSERT_EQ(withCrc(bytes({0x01, 0x03, 0x02, 0x00, 0x2A})), frame);
    port->deliver(frame);
    const Outcome outcome = indicationAndWait(0);
    ASSERT_FALSE(outcome.code);
    EXPECT_EQ(outcome.unit->mType, PacketDataUnit::Indication);
    // The address and the CRC are stripped: the address becomes mSA and the CRC is not passed on.
    EXPECT_EQ(outcome.unit->mData, ubytes({0x03, 0x02, 0x00, 0x2A}));
    EXPECT_EQ(outcome.unit->mSA, 1);
    EXPECT_EQ(outcome.unit->mTA, 0);
    EXPECT_TRUE(logged("[RTU2]:Message length after break: 7"));
    EXPECT_TRUE(logged("[RTU2]:Valid message received."));
    EXPECT_TRUE(logged("[RTU2]:+01+03+02+00"));
    // Four bytes, then one at a time until a read finds the line silent for the break time.
    const std::vector<unsigned short> counts = receiveCounts();
    // The 7-byte frame takes one read of 4 and three of 1, and at least one more read is needed to
    // find the silence.
    ASSERT_GE(counts.size(), 5u);
    EXPECT_EQ(counts[0], 4);
    EXPECT_TRUE(std::all_of(counts.begin() + 1, counts.end(), [](unsigned short count) { return count == 1; }));
    EXPECT_EQ(receiveErrors(), 0);
}

TEST_F(ModbusPacketAdapterTest, FlippedBitIsACountedCrcError)
{
    setLogLevel(1);
    // The last data byte is 0x2B where the CRC was computed for 0x2A.
    port->deliver(bytes({0x01, 0x03, 0x02, 0x00, 0x2B, 0x39, 0x9B}));
    const Outcome outcome = indicationAndWait(0);
    EXPECT_EQ(outcome.code, kTimedOut);
    EXPECT_FALSE(outcome.unit);
    EXPECT_TRUE(logged("[RTU1]:CRC error detected."));
    EXPECT_EQ(receiveErrors(), 1);
}

TEST_F(ModbusPacketAdapterTest, CustomFunctionCodeReadsItsLengthFirst)
{
    // 321 keeps its low 8 bits: 0x41.
    ASSERT_EQ(setParameter(R"({"param":"function_code", "value":321})").unit->mResult, PacketDataUnit::Ok);
    // After address and function code come two length bytes, high byte first. 0x0003 means three
    // data bytes, so the whole frame is 4 + 3 + 2 = 9 bytes.
    const std::vector<char> frame = bytes({0x05, 0x41, 0x00, 0x03, 0xAA, 0xBB, 0xCC, 0x13, 0xD0});
    ASSERT_EQ(withCrc(bytes({0x05, 0x41, 0x00, 0x03, 0xAA, 0xBB, 0xCC})), frame);
    port->deliver(frame);
    const Outcome outcome = indicationAndWait(0);
    ASSERT_FALSE(outcome.code);
    EXPECT_EQ(outcome.unit->mData, ubytes({0x41, 0x00, 0x03, 0xAA, 0xBB, 0xCC}));
    EXPECT_EQ(outcome.unit->mSA, 5);
    const std::vector<unsigned short> counts = receiveCounts();
    ASSERT_GE(counts.size(), 3u);
    EXPECT_EQ(counts[0], 4);
    // The first read of 4 already holds the length, so the remaining 3 data bytes and 2 CRC bytes
    // are asked for in one read.
    EXPECT_EQ(counts[1], 5);
    EXPECT_EQ(counts[2], 1);
}

// A length above what an RTU frame holds starts no long read: the frame runs into the frame limit and the
// line resynchronises on the next silence.
TEST_F(ModbusPacketAdapterTest, OverlongCustomLengthIsRejectedAndTheLineRecovers)
{
    ASSERT_EQ(setParameter(R"({"param":"function_code", "value":65})").unit->mResult, PacketDataUnit::Ok);
    // The length field says 0xFFFF, or 65535, while 300 bytes are on the line in total.
    std::vector<char> overlong = bytes({0x05, 0x41, 0xFF, 0xFF});
    overlong.resize(300, 0x11);
    port->deliver(overlong);
    const Outcome rejected = indicationAndWait(0);
    EXPECT_EQ(rejected.code, kTimedOut);
    EXPECT_EQ(receiveErrors(), 1);
    // A read above 4 would mean that the announced length had been believed.
    for (unsigned short count : receiveCounts())
        EXPECT_LE(count, 4);
    // The rest of the long frame is junk that ends at the next silence.
    EXPECT_EQ(indicationAndWait(0).code, kTimedOut);
    EXPECT_EQ(receiveErrors(), 2);
    port->deliver(withCrc(bytes({0x01, 0x03, 0x02, 0x00, 0x2A})));
    const Outcome good = indicationAndWait(0);
    ASSERT_FALSE(good.code);
    EXPECT_EQ(good.unit->mData, ubytes({0x03, 0x02, 0x00, 0x2A}));
}

TEST_F(ModbusPacketAdapterTest, JunkBeforeAFrameIsRejectedThenTheNextFrameDecodes)
{
    // The three junk bytes touch the valid frame with no silence between them, so the receiver
    // sees one 10-byte frame whose CRC does not match. The valid frame inside it is lost as well.
    std::vector<char> junk = bytes({0x42, 0x99, 0x13});
    const std::vector<char> frame = withCrc(bytes({0x01, 0x03, 0x02, 0x00, 0x2A}));
    junk.insert(junk.end(), frame.begin(), frame.end());
    port->deliver(junk);
    EXPECT_EQ(indicationAndWait(0).code, kTimedOut);
    // The silence that ended the rejected bytes is also the point where the receiver is in step
    // again, so the same frame now decodes.
    port->deliver(frame);
    const Outcome good = indicationAndWait(0);
    ASSERT_FALSE(good.code);
    EXPECT_EQ(good.unit->mSA, 1);
}

TEST_F(ModbusPacketAdapterTest, SecondIndicationIsRefusedAndTheFirstCompletes)
{
    Probe first = indication(0);
    // The second wait is refused while the first is open, and the frame is delivered after that,
    // so the first cannot have finished early.
    const Outcome second = checked(indication(0).await());
    EXPECT_EQ(second.code, kTryAgain);
    port->deliver(withCrc(bytes({0x07, 0x03, 0x02, 0x00, 0x2A})));
    const Outcome outcome = checked(first.await());
    ASSERT_FALSE(outcome.code);
    EXPECT_EQ(outcome.unit->mSA, 7);
}

TEST_F(ModbusPacketAdapterTest, IndicationDeadlineForTheFirstBytes)
{
    // Two bytes are fewer than the four the receiver asks for first, so the wait has to end by its
    // own deadline of 30.
    port->deliver(bytes({0x01, 0x03}));
    EXPECT_EQ(indicationAndWait(30).code, kTimedOut);
}

TEST_F(ModbusPacketAdapterTest, MbapFrames)
{
    setLogLevel(2);
    auto stream = boost::make_shared<ScriptedStreamPort>();
    attach(stream);
    // A length of 1 covers the address alone and leaves no room for a function code, so the frame
    // is rejected even though its 7 header bytes are complete.
    stream->deliver(bytes({0x00, 0x07, 0x00, 0x00, 0x00, 0x01, 0x09}));
    const Outcome shortFrame = indicationAndWait(0);
    EXPECT_EQ(shortFrame.code, kTimedOut);
    EXPECT_TRUE(logged("[RTU1]:Length field shorter than an MBAP frame."));
    EXPECT_EQ(receiveErrors(), 1);

    // Length 3 is the address 0x09 and two data bytes. The transaction number 0x1234 is logged as
    // 4660 and the protocol number 0x5678 as 22136; neither value stops the frame from being
    // delivered.
    stream->deliver(bytes({0x12, 0x34, 0x56, 0x78, 0x00, 0x03, 0x09, 0x04, 0x12}));
    const Outcome outcome = indicationAndWait(0);
    ASSERT_FALSE(outcome.code);
    EXPECT_EQ(outcome.unit->mData, ubytes({0x04, 0x12}));
    EXPECT_EQ(outcome.unit->mSA, 9);
    EXPECT_EQ(outcome.unit->mTA, 0);
    for (const char* line :
         {"[RTU2]:Receive MPAP end. Data size: 7", "[RTU2]:Transaction ID: 4660", "[RTU2]:Protocol ID: 22136",
          "[RTU2]:Len: 3", "[RTU2]:Address: 9", "[RTU2]:Receive end. Data size: 2", "[RTU2]:Data received: 2"})
        EXPECT_TRUE(logged(line)) << line;
}

TEST_F(ModbusPacketAdapterTest, Parameters)
{
    struct ParameterCase
    {
        const char* json;
        PacketDataUnit::PacketDataUnitResult result;
    };
    // A number given as a string, a missing name and a document that is not an object are refused
    // with a result, so bad input from a caller does not end the adapter.
    const std::vector<ParameterCase> cases = {
        {R"({"param":"rtu_break_timeout_ms", "value":50})", PacketDataUnit::Ok},
        {R"({"param":"rtu_break_timeout_ms", "value":"50"})", PacketDataUnit::Error},
        {R"({"param":"function_code", "value":"65"})", PacketDataUnit::Error},
        {R"({"param":"baudrate", "value":115200})", PacketDataUnit::Ok},
        {R"({"param":"mode", "value":"rtu"})", PacketDataUnit::Error}, // the scripted port refuses options
        {R"({"param":"mode", "value":1})", PacketDataUnit::Error},
        {R"({"param":"parity", "value":1})", PacketDataUnit::Error},
        {R"({"value":1})", PacketDataUnit::Error},
        {R"([1, 2])", PacketDataUnit::Error},
    };
    for (const ParameterCase& testCase : cases)
    {
        SCOPED_TRACE(testCase.json);
        const Outcome outcome = setParameter(testCase.json);
        ASSERT_FALSE(outcome.code);
        EXPECT_EQ(outcome.unit->mType, PacketDataUnit::ChangeParameterConfirmation);
        EXPECT_EQ(outcome.unit->mResult, testCase.result);
        // Replies are expected with target 3 and source 4 for accepted and refused parameters
        // alike.
        EXPECT_EQ(outcome.unit->mTA, 3);
        EXPECT_EQ(outcome.unit->mSA, 4);
    }
    EXPECT_TRUE(port->sendCalls().empty()) << "parameter messages never reach the wire";
}

TEST_F(ModbusPacketAdapterTest, InterfaceValuesAndCancel)
{
    setLogLevel(1);
    EXPECT_EQ(onOwner([&] { return adapter->getAdapterName(); }), "RtuPacket(scripted-serial)");
    EXPECT_EQ(adapter->getMaxPacketSize(), 2048u);
    EXPECT_TRUE(adapter->isFullDuplex());
    Probe wait = indication(0);
    // Three reads show that the receiver is at work on the open wait, so the cancel meets a
    // running reception and not one that has yet to start.
    ASSERT_TRUE(port->waitForReceiveCalls(3));
    adapter->cancel();
    EXPECT_EQ(checked(wait.await()).code, kAborted);
    EXPECT_TRUE(logged("[RTU1]:Cancel has been scheduled"));
    EXPECT_TRUE(logged("[RTU1]:Canceled"));
    EXPECT_EQ(onOwner([&] { return adapter->getAdapterName(); }), "RtuPacket(Canceled/destroyed adapter.)");
    // After the cancel, requests and indications end with the aborted code, while a parameter
    // message is still answered with a unit whose result is Error.
    EXPECT_EQ(putAndWait(request(ubytes({0x03}), 1)).code, kAborted);
    EXPECT_EQ(indicationAndWait(0).code, kAborted);
    EXPECT_EQ(setParameter(R"({"param":"baudrate", "value":9600})").unit->mResult, PacketDataUnit::Error);
}

// Noise into both receivers: every wait ends exactly once (checked at tear-down) with a frame or a rejection.
TEST_F(ModbusPacketAdapterTest, RandomStreamsEndEveryWaitOnce)
{
    // 65 is 0x41, the value the noise below favours, so the path that reads a length first is
    // entered often.
    ASSERT_EQ(setParameter(R"({"param":"function_code", "value":65})").unit->mResult, PacketDataUnit::Ok);
    auto stream = boost::make_shared<ScriptedStreamPort>();
    std::mt19937 generator(11);
    std::uniform_int_distribution<int> byte(0, 255);
    // The cast gives both list elements the same type, which the loop over a braced list needs.
    // The RTU port goes first, then the stream with its MBAP framing.
    for (const boost::shared_ptr<ScriptedSerialPort>& target : {port, boost::shared_ptr<ScriptedSerialPort>(stream)})
    {
        attach(target);
        std::vector<char> noise(2000);
        // A draw below 40 out of 256 gives 0x41, about one byte in six; otherwise a second draw
        // supplies the value.
        for (char& value : noise)
            value = static_cast<char>(byte(generator) < 40 ? 0x41 : byte(generator));
        target->deliver(noise);
        // How many bytes one short wait consumes depends on the machine's speed, so the bound is a
        // deadline, not a count of waits.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (target->waitingBytes() > 0 && std::chrono::steady_clock::now() < deadline)
        {
            const Outcome outcome = indicationAndWait(50);
            // Noise may form a valid frame by chance, so success and a timeout are both accepted,
            // but no other code is.
            ASSERT_TRUE(!outcome.code || outcome.code == kTimedOut) << outcome.code.message();
        }
        // Bytes left over mean that the loop ended at the deadline, so the receiver stopped taking
        // data or was far too slow.
        EXPECT_EQ(target->waitingBytes(), 0u);
    }
}
} // namespace
