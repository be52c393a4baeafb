/*
 * Checks RaPacketCodec in both directions: units are encoded to wire bytes, and byte streams are
 * fed one byte at a time to a decoder whose units, errors, raw counts and log lines are compared
 * with what is expected. Most tests go through encoded(), which builds a frame, and decodeAll(),
 * which records what a fresh decoder reports. kVectors is a shared table of known frames; several
 * tests pick entries 0 (escaped) and 4 (raw) by index, so reordering it changes what they test.
 * The CRC is compared with Python libraries.
 */
#include "comm/ra_packet/RaPacketCodec.h"

#include "comm/ra_packet/CrcOracle.h"
#include "comm/serial_link/AdapterFixture.h"
#include "image/Crc16.h"

#include <algorithm>
#include <iomanip>
#include <random>
#include <sstream>

namespace
{
using linktest::bytes;
using linktest::ubytes;
using Packet = boost::shared_ptr<PacketDataUnit>;

Packet unitFor(std::vector<unsigned char> payload, unsigned char ta, unsigned char sa = 0)
{
    return PacketDataUnit::getSharedInstance(PacketDataUnit::Request, std::move(payload), ta, sa);
}

// Threshold 0 turns the raw form off instead of applying it to all sizes: a payload of 4 bytes
// still goes out escaped. A refused payload is recorded as a failure but does not stop the calling
// test.
std::vector<char> encoded(const Packet& unit, unsigned short threshold = 0)
{
    std::vector<char> frame;
    EXPECT_TRUE(RaPacketCodec::encode(unit, threshold, frame));
    return frame;
}

// What a decoder made of a byte stream: every completed unit, the raw counts it reported, its errors.
struct Decoded
{
    std::vector<Packet> units;
    // One entry per stream byte, whether or not that byte completed a unit.
    std::vector<unsigned short> rawCounts;
    // Stream index of the byte that completed the unit at the same position in units.
    std::vector<std::size_t> completedAt;
    int errors = 0;
    std::vector<std::string> events;
};

// The decoder is new for each call but lives through the whole stream, so a bad frame followed by
// a good one shows whether the decoder recovers.
Decoded decodeAll(const std::vector<char>& stream, bool addressIsTarget = false, bool traced = true)
{
    Decoded out;
    RaPacketCodec::LogFunction log;
    if (traced)
        log = [&out](std::string text, int level)
        {
            EXPECT_EQ(level, 2);
            // Keeps only the last bracketed part of the line, so tests compare the notice and not
            // the text before it. A line without '[' would make substr throw and fail the test.
            out.events.push_back(text.substr(text.rfind('[')));
        };
    RaPacketCodec decoder(addressIsTarget, log);
    for (std::size_t i = 0; i < stream.size(); ++i)
    {
        Packet unit;
        // A marker that the decoder has to overwrite on each byte; if it did not, 0xABCD would
        // show up in rawCounts.
        unsigned short raw = 0xABCD;
        if (decoder.decode(static_cast<unsigned char>(stream[i]), unit, raw, out.errors))
        {
            EXPECT_TRUE(unit);
            out.units.push_back(unit);
            out.completedAt.push_back(i);
        }
        out.rawCounts.push_back(raw);
    }
    return out;
}

struct FrameVector
{
    // The payload is both the encoder's input and the expected result of decoding; the threshold
    // matters to the encoder alone.
    std::vector<unsigned char> payload;
    unsigned char address;
    unsigned short threshold;
    std::vector<char> frame;
};

// Payload 00 01 12 34 loses its leading 00 and goes out as 12 34, then 01, the CRC 38 EF and the
// end code FF FE. Address 5 adds node byte 04 (address minus 1) after the 01 and ends in FF F3. A
// data byte FF is doubled. The raw form starts with a header: length 00 05, node 00, its own CRC
// and FF F6; then come the five bytes 12 34 01 38 EF, unescaped. Thresholds 4 and 5 sit on either
// side of the switch: a 4-byte payload goes raw once its size reaches the threshold.
const std::vector<FrameVector> kVectors = {
    {ubytes({0x00, 0x01, 0x12, 0x34}), 1, 0, bytes({0x12, 0x34, 0x01, 0x38, 0xEF, 0xFF, 0xFE})},
    {ubytes({0x00, 0x01, 0x12, 0x34}), 5, 0, bytes({0x12, 0x34, 0x01, 0x04, 0x18, 0xDF, 0xFF, 0xF3})},
    {ubytes({0x00, 0x01, 0xFF, 0x00}), 1, 0, bytes({0xFF, 0xFF, 0x00, 0x01, 0x13, 0xDE, 0xFF, 0xFE})},
    {ubytes({0x00, 0x01}), 1, 0, bytes({0x01, 0xF1, 0xD1, 0xFF, 0xFE})},
    {ubytes({0x00, 0x01, 0x12, 0x34}), 1, 4,
     bytes({0x00, 0x05, 0x00, 0x33, 0x69, 0xFF, 0xF6, 0x12, 0x34, 0x01, 0x38, 0xEF})},
    {ubytes({0x00, 0x01, 0x12, 0x34}), 1, 5, bytes({0x12, 0x34, 0x01, 0x38, 0xEF, 0xFF, 0xFE})},
};

TEST(RaPacketCodecTest, VectorsEncodeAndDecodeBothWays)
{
    for (const FrameVector& vector : kVectors)
    {
        SCOPED_TRACE(::testing::PrintToString(vector.frame));
        // The address reaches the frame through mSA, or through mTA when mSA is 0.
        EXPECT_EQ(encoded(unitFor(vector.payload, vector.address), vector.threshold), vector.frame);
        EXPECT_EQ(encoded(unitFor(vector.payload, 99, vector.address), vector.threshold), vector.frame);

        const Decoded decoded = decodeAll(vector.frame);
        ASSERT_EQ(decoded.units.size(), 1u);
        // The unit must appear on the very last byte. For the raw vector this means after the raw
        // data, not at the FF F6 that ends the header.
        EXPECT_EQ(decoded.completedAt[0], vector.frame.size() - 1);
        EXPECT_EQ(decoded.units[0]->mType, PacketDataUnit::Indication);
        EXPECT_EQ(decoded.units[0]->mResult, PacketDataUnit::Ok);
        EXPECT_EQ(decoded.units[0]->mData, vector.payload);
        EXPECT_EQ(decoded.units[0]->mSA, vector.address);
        EXPECT_EQ(decoded.units[0]->mTA, 0);
        EXPECT_EQ(decoded.errors, 0);

        // With addressIsTarget set, the same wire address lands in mTA and mSA stays 0.
        const Decoded toTarget = decodeAll(vector.frame, true);
        ASSERT_EQ(toTarget.units.size(), 1u);
        EXPECT_EQ(toTarget.units[0]->mTA, vector.address);
        EXPECT_EQ(toTarget.units[0]->mSA, 0);
    }
}

TEST(RaPacketCodecTest, RawCountRunsDownFromTheHeader)
{
    // The first six header bytes report 0. The seventh, F6, completes the header and reports the 5
    // raw bytes still to come; each of those then lowers the count by one, to 0 on the byte that
    // completes the unit.
    const Decoded decoded = decodeAll(kVectors[4].frame);
    EXPECT_EQ(decoded.rawCounts, (std::vector<unsigned short>{0, 0, 0, 0, 0, 0, 5, 4, 3, 2, 1, 0}));
    EXPECT_EQ(decoded.events.back(), "[end of raw msg]");
}

TEST(RaPacketCodecTest, EncoderRefusesPayloadsThatAreNotFrames)
{
    // A valid payload starts with 00, has a second byte other than FF and is at least two bytes
    // long; each entry breaks one of these rules. Thresholds 0 and 1 try both the escaped and the
    // raw path.
    for (const auto& payload : {ubytes({0x01, 0x01}), ubytes({0x00, 0xFF}), ubytes({0x00}), ubytes({})})
    {
        std::vector<char> frame = bytes({0x55});
        EXPECT_FALSE(RaPacketCodec::encode(unitFor(payload, 1), 0, frame));
        EXPECT_FALSE(RaPacketCodec::encode(unitFor(payload, 1), 1, frame));
        EXPECT_EQ(frame, bytes({0x55})) << "nothing may be appended";
    }
}

// Both addresses 0: node 0 on the wire in both kinds, never a node byte 0xFF.
TEST(RaPacketCodecTest, AddressZeroGoesOutAsNodeZero)
{
    // Address 1 also maps to node 0, so the expected frames are those of the address 1 vectors.
    const auto payload = ubytes({0x00, 0x01, 0x12, 0x34});
    EXPECT_EQ(encoded(unitFor(payload, 0, 0)), kVectors[0].frame);
    EXPECT_EQ(encoded(unitFor(payload, 0, 0), 4), kVectors[4].frame);
}

TEST(RaPacketCodecTest, RandomPayloadsComeBackWithTheirAddress)
{
    std::mt19937 generator(1234);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> length(0, 300);
    // Starts at 1 because address 0 cannot survive the trip: it shares node 0 with address 1 and
    // would come back as 1.
    std::uniform_int_distribution<int> address(1, 255);
    for (const unsigned short threshold : {0, 4, 40})
    {
        for (int round = 0; round < 300; ++round)
        {
            // Sizes run from 2 to 302, so threshold 40 gives a mix of escaped and raw frames,
            // while 0 gives escaped ones only.
            std::vector<unsigned char> payload(2 + length(generator));
            for (auto& value : payload)
                value = static_cast<unsigned char>(byte(generator));
            // The two leading bytes are forced into the range the encoder accepts; otherwise
            // encoded() would fail on most rounds.
            payload[0] = 0;
            if (payload[1] == 0xFF)
                payload[1] = 0xFE;
            const auto sa = static_cast<unsigned char>(address(generator));
            const std::vector<char> frame = encoded(unitFor(payload, 0, sa), threshold);
            const Decoded decoded = decodeAll(frame, false, false);
            ASSERT_EQ(decoded.units.size(), 1u) << "threshold " << threshold << " round " << round;
            EXPECT_EQ(decoded.completedAt[0], frame.size() - 1);
            EXPECT_EQ(decoded.units[0]->mData, payload);
            EXPECT_EQ(decoded.units[0]->mSA, sa);
            // Payloads of whole words keep the parity the decoder checks.
            if (payload.size() % 2 == 0)
            {
                EXPECT_EQ(decoded.errors, 0);
            }
        }
    }
}

unsigned short crcOf(const std::vector<unsigned char>& data)
{
    unsigned short crc = 0;
    Crc16::init(crc);
    for (unsigned char value : data)
        Crc16::update(value, crc);
    return crc;
}

TEST(RaPacketCodecTest, CrcMatchesTheOracles)
{
    // 0x29B1 is the well-known check value of CRC-16/CCITT-FALSE for the digits 1 to 9. It pins
    // the variant without needing Python.
    EXPECT_EQ(crcOf(std::vector<unsigned char>{'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0x29B1);

    std::mt19937 generator(99);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> length(0, 200);
    std::vector<std::vector<unsigned char>> buffers(100);
    std::ostringstream input;
    for (auto& buffer : buffers)
    {
        buffer.resize(length(generator));
        for (auto& value : buffer)
            value = static_cast<unsigned char>(byte(generator));
        // The cast to int makes the stream print a number instead of a character, and setw has to
        // be repeated because it applies to one output only.
        for (unsigned char value : buffer)
            input << std::hex << std::setw(2) << std::setfill('0') << int(value);
        // An empty buffer still writes its newline, so the script prints one answer line per
        // buffer and the answers stay in step with the buffers below.
        input << "\n";
    }
    const std::string output = crcoracle::runPython("import sys, binascii, crcmod.predefined\n"
                                                    "ccitt = crcmod.predefined.mkPredefinedCrcFun('crc-ccitt-false')\n"
                                                    "for line in sys.stdin:\n"
                                                    "    data = bytes.fromhex(line.strip())\n"
                                                    "    print(ccitt(data), binascii.crc_hqx(data, 0xFFFF))\n",
                                                    input.str());
    std::istringstream lines(output);
    for (const auto& buffer : buffers)
    {
        unsigned int crcmodValue = 0;
        unsigned int hqxValue = 0;
        ASSERT_TRUE(lines >> crcmodValue >> hqxValue) << "the oracle gave no answer: " << output;
        EXPECT_EQ(crcOf(buffer), crcmodValue);
        EXPECT_EQ(crcOf(buffer), hqxValue);
    }
}

std::vector<char> concat(std::initializer_list<std::vector<char>> parts)
{
    std::vector<char> out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

struct FaultCase
{
    const char* name;
    std::vector<char> stream;
    int errors;
    std::size_t units;
    std::vector<std::string> events;
};

// Each stream puts a fault in front of a good frame, except the parity case, whose faulty frame is
// itself delivered. One unit is therefore expected throughout, and the error count and events tell
// the faults apart.
TEST(RaPacketCodecTest, DecoderFaults)
{
    const std::vector<char> good = kVectors[0].frame;
    const std::vector<char> raw = kVectors[4].frame;
    std::vector<char> badCrc = good;
    // Turns 34 into 35 while the CRC 38 EF stays as it was.
    badCrc[1] ^= 0x01;
    std::vector<char> badRawHeader = raw;
    // Changes the node byte under the header's CRC, so the header is rejected before a raw length
    // takes effect.
    badRawHeader[2] = 0x07;
    std::vector<char> badRawData = raw;
    // Index 8 is the second raw byte, after the seven header bytes. The header stays valid, so the
    // error can only come from the raw data's CRC.
    badRawData[8] ^= 0x40;
    // A header of 2 bytes with its own CRC passes the CRC but is too short.
    const std::vector<char> shortHeader = bytes({0x00, 0x05, 0x4D, 0xAA, 0xFF, 0xF6});
    // Raw length 2: only the CRC of no data (FF FF), too short to carry a command byte.
    const std::vector<char> tinyRaw = bytes({0x00, 0x02, 0x00, 0xAA, 0xFE, 0xFF, 0xF6, 0xFF, 0xFF});
    // Only the CRC of no data, escaped: the CRC holds but nothing is left of a frame.
    const std::vector<char> tinyEscaped = bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE});
    // Payload 00 01 12 with node 0: an even count before the CRC, so the parity is wrong.
    const std::vector<char> oddPayload = encoded(unitFor(ubytes({0x00, 0x01, 0x12}), 1));

    const std::vector<FaultCase> cases = {
        {"bad crc, then a good frame", concat({badCrc, good}), 1, 1, {"[crc error]", "[end of msg]"}},
        {"FF 41 drops silently", concat({bytes({0x12, 0x34, 0xFF, 0x41}), good}), 0, 1, {"[end of msg]"}},
        {"overflow notice",
         concat({bytes({0x12, 0xFF, 0xFC}), good}),
         1,
         1,
         {"[received overflow notice]", "[end of msg]"}},
        {"crc notice", concat({bytes({0xFF, 0xFD}), good}), 1, 1, {"[received crc notice]", "[end of msg]"}},
        {"wrong parity is counted and kept", oddPayload, 1, 1, {"[invalid msg length]", "[end of msg]"}},
        {"too short escaped frame", concat({tinyEscaped, good}), 1, 1, {"[invalid msg length]", "[end of msg]"}},
        // The dropped header's raw data then reads as escaped bytes; FF 41 clears them silently.
        {"raw header with bad crc",
         concat({badRawHeader, bytes({0xFF, 0x41}), good}),
         1,
         1,
         {"[crc error]", "[end of msg]"}},
        {"raw header too short", concat({shortHeader, good}), 1, 1, {"[invalid msg length]", "[end of msg]"}},
        {"raw data with bad crc", concat({badRawData, good}), 1, 1, {"[raw msg crc error]", "[end of msg]"}},
        {"raw data too short", concat({tinyRaw, good}), 1, 1, {"[invalid raw msg length]", "[end of msg]"}},
    };
    for (const FaultCase& fault : cases)
    {
        SCOPED_TRACE(fault.name);
        const Decoded decoded = decodeAll(fault.stream);
        EXPECT_EQ(decoded.errors, fault.errors);
        ASSERT_EQ(decoded.units.size(), fault.units);
        EXPECT_EQ(decoded.events, fault.events);
        // Completing on the final byte proves that the good frame was decoded in full and that the
        // fault left no raw count behind to swallow its bytes.
        EXPECT_EQ(decoded.completedAt.back(), fault.stream.size() - 1);
    }
}

TEST(RaPacketCodecTest, NoiseKeepsTheTraceBoundedAndUntracedDecodersBuildNone)
{
    std::mt19937 generator(7);
    std::uniform_int_distribution<int> byte(0, 255);
    std::size_t longestLine = 0;
    RaPacketCodec traced(false, [&](std::string text, int) { longestLine = std::max(longestLine, text.size()); });
    RaPacketCodec untraced(false, RaPacketCodec::LogFunction());
    int tracedErrors = 0;
    int untracedErrors = 0;
    // A draw below 16 out of 256 forces FF, which together with the FF values of the second draw
    // makes about one byte in fifteen an escape.
    for (int i = 0; i < 200000; ++i)
    {
        // Escape bytes often enough that notices and codes occur.
        const auto value = static_cast<unsigned char>(byte(generator) < 16 ? 0xFF : byte(generator));
        Packet unit;
        unsigned short raw = 0;
        traced.decode(value, unit, raw, tracedErrors);
        untraced.decode(value, unit, raw, untracedErrors);
        ASSERT_LE(traced.trace().size(), 2 * RaPacketCodec::kMaxTraceChars);
    }
    EXPECT_GT(tracedErrors, 0);
    // Both decoders see the same bytes, so equal counts show that tracing does not change
    // decoding.
    EXPECT_EQ(tracedErrors, untracedErrors);
    EXPECT_LE(longestLine, 2 * RaPacketCodec::kMaxTraceChars);
    EXPECT_TRUE(untraced.trace().empty());
}

// A line without escape bytes never ends a frame; the decoder drops the run once it outgrows any frame.
TEST(RaPacketCodecTest, EndlessRunWithoutEscapeIsDroppedAndCounted)
{
    RaPacketCodec decoder(false, RaPacketCodec::LogFunction());
    int errors = 0;
    Packet unit;
    unsigned short raw = 0;
    // The bound is inclusive, so kMaxCollectedBytes + 1 bytes go in: one more than the limit,
    // which must give exactly one error.
    for (std::size_t i = 0; i <= RaPacketCodec::kMaxCollectedBytes; ++i)
        EXPECT_FALSE(decoder.decode(0x11, unit, raw, errors));
    EXPECT_EQ(errors, 1);
    // Bytes left over from the run would spoil this frame's CRC, so a correct unit shows that the
    // buffer was emptied.
    for (const char value : kVectors[0].frame)
        decoder.decode(static_cast<unsigned char>(value), unit, raw, errors);
    ASSERT_TRUE(unit);
    EXPECT_EQ(unit->mData, kVectors[0].payload);
}
} // namespace
