// The session's memory and registers against the recording scripted server: piece sizes from the packet
// size and the addressable unit, values in either byte order, register widths and the register map of the
// target description, and a stop requested by the user before a long read.
#include "GdbClientFixture.h"

#include "tvx-gdb/GdbClient.h"
#include "tvx-gdb/GdbReplyText.h"

#include <boost/format.hpp>

#include <cstdlib>
#include <functional>
#include <map>

namespace gdb_client_memory_test
{
namespace
{

using namespace gdb_client_test;

// The byte the scripted memory holds at a byte offset.
std::uint8_t patternByte(std::uint64_t offset)
{
    // Offsets 0, 1, 2 and 3 give 03, 0a, 11 and 18. As 7 is odd, the values repeat only after 256
    // bytes, so a piece shifted by a few bytes shows up. The 64-bit offset leaves room for an
    // address multiplied by the unit size.
    return static_cast<std::uint8_t>((offset * 7 + 3) & 0xFF);
}

// A session with the scripted server, which announces `packetSize` and answers memory reads with the
// pattern of a target with `lau`-byte units.
class MemoryFixture
{
public:
    // Sets the script, connects and puts the mark behind the handshake. The packet size and unit
    // size are captured by value because the script runs long after the constructor's parameters
    // are gone.
    MemoryFixture(unsigned int packetSize, int lau, bool littleEndian)
    {
        server.setScript(
            [this, packetSize, lau](const std::string& payload) -> std::vector<std::string>
            {
                // The lock covers the whole reply, so a description or register reply changed by
                // the test is seen either entirely old or entirely new.
                std::lock_guard<std::mutex> lock(mutex);
                // The packet size travels in hexadecimal: 1008 is announced as 3f0. The second
                // item tells the client that it may ask for the target description.
                if (payload == "qSupported")
                    return {gdbReplyFrame((boost::format("PacketSize=%x;qXfer:features:read+") % packetSize).str())};
                // The leading 'l' marks the last part of the object, so the description goes out
                // in one reply whatever offset and length the request names.
                if (payload.rfind("qXfer:features:read:target.xml:", 0) == 0)
                    return {gdbReplyFrame("l" + targetXml)};
                if (payload[0] == 'm')
                {
                    // The address counts units and the count is in bytes. With 2-byte units, a
                    // read at 0x80fc starts at byte offset 0x101f8 of the pattern. A unit size of
                    // 0 is taken as 1, as the client is expected to do.
                    const unsigned int address = gdbreply::parseHex(payload.substr(1));
                    const unsigned int count = gdbreply::parseHex(payload.substr(payload.find(',') + 1));
                    std::string hex;
                    for (unsigned int i = 0; i < count; ++i)
                        gdbreply::appendByte(hex, patternByte(std::uint64_t{address} * (lau > 0 ? lau : 1) + i));
                    return {gdbReplyFrame(hex)};
                }
                // The register number is ignored: whichever register is read, the reply is the one
                // set by setRegisterReply().
                if (payload[0] == 'p')
                    return {gdbReplyFrame(registerReply)};
                return {gdbReplyFrame("OK")};
            });
        client = std::make_unique<GdbClient>(server.address(), littleEndian, lau);
        // gtest's fatal assertions can't be used in a constructor, so the outcome is stored and
        // each test asserts it.
        opened = client->open();
        mark = server.requests().size();
    }

    // The constructor creates the client even when opening fails, so the pointer is valid here.
    // Closing happens before the members are destroyed, while the server still exists.
    ~MemoryFixture() { client->close(); }

    // The requests since the session was opened (or since the last call).
    std::vector<std::string> newRequests()
    {
        const auto all = server.requests();
        std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end());
        // Moving the mark makes consecutive calls return separate batches, which lets one test
        // check several operations in turn.
        mark = all.size();
        return fresh;
    }

    // May be called after the session is open, because the client asks for the description when
    // the register map is first wanted and not while connecting.
    void setTargetXml(const std::string& xml)
    {
        std::lock_guard<std::mutex> lock(mutex);
        targetXml = xml;
    }

    // Takes the reply's text without its frame, so a test can also pass an error such as "E01" or
    // malformed hexadecimal.
    void setRegisterReply(const std::string& reply)
    {
        std::lock_guard<std::mutex> lock(mutex);
        registerReply = reply;
    }

    // The script's state outlives the server's thread, which goes before it.
    std::mutex mutex;
    std::string targetXml = "<target/>";
    std::string registerReply = "00000000";
    GdbFakeServer server;
    std::unique_ptr<GdbClient> client;
    bool opened = false;
    std::size_t mark = 0;
};

// Each request's text up to the data of a write.
std::vector<std::string> heads(const std::vector<std::string>& requests)
{
    // A request without a colon, such as a memory read, is kept whole because find returns npos.
    std::vector<std::string> result;
    for (const auto& each : requests)
        result.push_back(each.substr(0, each.find(':')));
    return result;
}

// A reply spends two hexadecimal digits on a byte, so a packet size of 1008 allows pieces of 504
// (0x1f8) bytes, and 1024 bytes split into 504, 504 and 16. With 2-byte units a piece covers 252
// (0xfc) units and the addresses advance by that; with bytes they advance by 0x1f8.
TEST(GdbClientMemory, ReadPiecesFollowThePacketSizeAndAddressesAdvanceInUnits)
{
    const struct
    {
        int lau;
        std::vector<std::string> requests;
    } cases[] = {
        {2, {"m00008000,000001f8", "m000080fc,000001f8", "m000081f8,00000010"}},
        {1, {"m00008000,000001f8", "m000081f8,000001f8", "m000083f0,00000010"}},
        // An unknown unit size counts as one byte.
        {0, {"m00008000,000001f8", "m000081f8,000001f8", "m000083f0,00000010"}},
    };
    for (const auto& each : cases)
    {
        SCOPED_TRACE(each.lau);
        MemoryFixture fixture(1008, each.lau, true);
        ASSERT_TRUE(fixture.opened);
        std::vector<std::uint8_t> bytes;
        ASSERT_TRUE(fixture.client->readMemory(0x8000, 1024, bytes));
        EXPECT_EQ(fixture.newRequests(), each.requests);
        ASSERT_EQ(bytes.size(), 1024u);
        const int lau = each.lau > 0 ? each.lau : 1;
        // Each byte is compared with the pattern at its byte offset, which catches a piece read
        // from the wrong address even if its size is right.
        for (std::size_t i = 0; i < bytes.size(); ++i)
            ASSERT_EQ(bytes[i], patternByte(0x8000ull * lau + i)) << i;
        // Nothing to read sends nothing.
        EXPECT_TRUE(fixture.client->readMemory(0x8000, 0, bytes));
        // The vector held 1024 bytes from the read before, so an empty read has to clear it and
        // not just return.
        EXPECT_TRUE(bytes.empty());
        EXPECT_TRUE(fixture.newRequests().empty());
    }
}

// The expected pieces fit (packet size - 32) / 2: 1008 gives 488 (0x1e8) and 36 gives 2. The
// header "X00008000,000001e8:" takes 19 characters, and the halving leaves room for two characters
// per byte. Sizes 32 and 33 would give 0, yet a piece still carries one whole 2-byte unit, so the
// transfer advances.
TEST(GdbClientMemory, WritePiecesLeaveRoomForHeaderAndEncoding)
{
    const struct
    {
        unsigned int packetSize;
        int lau;
        std::size_t count;
        std::vector<std::string> requests;
    } cases[] = {
        {1008, 1, 1000, {"X00008000,000001e8", "X000081e8,000001e8", "X000083d0,00000018"}},
        {1008, 2, 1000, {"X00008000,000001e8", "X000080f4,000001e8", "X000081e8,00000018"}},
        {33, 2, 4, {"X00008000,00000002", "X00008001,00000002"}},
        {32, 2, 4, {"X00008000,00000002", "X00008001,00000002"}},
        {36, 1, 4, {"X00008000,00000002", "X00008002,00000002"}},
    };
    for (const auto& each : cases)
    {
        SCOPED_TRACE(each.packetSize);
        MemoryFixture fixture(each.packetSize, each.lau, true);
        ASSERT_TRUE(fixture.opened);
        std::vector<std::uint8_t> bytes(each.count);
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>(i);
        // The last argument selects the form: true sends binary 'X' requests, false hexadecimal
        // 'M' requests. 1000 bytes split into 488, 488 and 24; with 2-byte units the address
        // advances by 244 (0xf4).
        ASSERT_TRUE(fixture.client->writeMemory(0x8000, bytes, true));
        const auto requests = fixture.newRequests();
        EXPECT_EQ(heads(requests), each.requests);
        // The pieces carry the bytes in order, raw.
        std::string carried;
        for (const auto& request : requests)
            carried += request.substr(request.find(':') + 1);
        EXPECT_EQ(carried, std::string(bytes.begin(), bytes.end()));

        // Hexadecimal writes are cut the same way.
        ASSERT_TRUE(fixture.client->writeMemory(0x8000, bytes, false));
        // The requests of the binary write were already taken by newRequests(), so the second
        // batch holds the 'M' requests alone. They must match the first in addresses and counts.
        auto expected = each.requests;
        for (auto& request : expected)
            request[0] = 'M';
        EXPECT_EQ(heads(fixture.newRequests()), expected);
    }
}

// A server that announces a large packet size is still asked for replies that fit the socket serial
// adapter's 4 KiB ring, sent all at once here.
TEST(GdbClientMemory, AServerWithAHugePacketSizeGetsReadsTheReceiveRingHolds)
{
    // The announced size would allow far longer replies, but the pieces stop at 2000 (0x7d0)
    // bytes. Their 4000 digits stay below 4096 with room for the frame. 9000 bytes make four such
    // pieces and one of 1000 (0x3e8).
    MemoryFixture fixture(0x40000, 1, true);
    ASSERT_TRUE(fixture.opened);
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(fixture.client->readMemory(0x100, 9000, bytes));
    EXPECT_EQ(fixture.newRequests(), (std::vector<std::string>{"m00000100,000007d0", "m000008d0,000007d0",
                                                               "m000010a0,000007d0", "m00001870,000007d0",
                                                               "m00002040,000003e8"}));
    ASSERT_EQ(bytes.size(), 9000u);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        ASSERT_EQ(bytes[i], patternByte(0x100 + i)) << i;
    EXPECT_FALSE(fixture.client->isOutOfStep());
}

// Vectors of 16-bit and 32-bit values go out as hexadecimal 'M' requests with the count in bytes,
// 2 and 4 here. The value 0x1234 becomes "3412" for a little-endian target and "1234" for a
// big-endian one.
TEST(GdbClientMemory, ValuesTravelInTheTargetsByteOrder)
{
    const struct
    {
        bool littleEndian;
        std::string word;
        std::string value;
    } cases[] = {
        {true, "3412", "44332211"},
        {false, "1234", "11223344"},
    };
    for (const auto& each : cases)
    {
        SCOPED_TRACE(each.littleEndian);
        MemoryFixture fixture(1008, 1, each.littleEndian);
        ASSERT_TRUE(fixture.opened);
        ASSERT_TRUE(fixture.client->writeMemory(0x10, std::vector<std::uint16_t>{0x1234}));
        ASSERT_TRUE(fixture.client->writeMemory(0x10, std::vector<std::uint32_t>{0x11223344}));
        EXPECT_EQ(fixture.newRequests(), (std::vector<std::string>{"M00000010,00000002:" + each.word,
                                                                   "M00000010,00000004:" + each.value}));
    }
}

// The count given to readMemory is in elements: two 16-bit words and one 32-bit value both ask for
// 4 bytes. The request is the same in either byte order, so the conversion happens in the client
// after the reply.
TEST(GdbClientMemory, ValuesReadBackInTheTargetsByteOrder)
{
    // The pattern's bytes at offset 0 onwards: 03 0a 11 18.
    const struct
    {
        bool littleEndian;
        std::vector<std::uint16_t> words;
        std::uint32_t value;
    } cases[] = {
        {true, {0x0a03, 0x1811}, 0x18110a03},
        {false, {0x030a, 0x1118}, 0x030a1118},
    };
    for (const auto& each : cases)
    {
        SCOPED_TRACE(each.littleEndian);
        MemoryFixture fixture(1008, 2, each.littleEndian);
        ASSERT_TRUE(fixture.opened);
        std::vector<std::uint16_t> words;
        ASSERT_TRUE(fixture.client->readMemory(0, 2, words));
        EXPECT_EQ(words, each.words);
        std::vector<std::uint32_t> values;
        ASSERT_TRUE(fixture.client->readMemory(0, 1, values));
        EXPECT_EQ(values, std::vector<std::uint32_t>{each.value});
        EXPECT_EQ(fixture.newRequests(), (std::vector<std::string>{"m00000000,00000004", "m00000000,00000004"}));
    }
}

TEST(GdbClientMemory, BytesWrittenAsValuesReadBackAsTheSameValues)
{
    // The bytes 44 33 22 11 read as one 32-bit value.
    for (const bool littleEndian : {true, false})
    {
        // The fixture's script is replaced once the session is open, as opening needs the answer
        // to qSupported. The new one gives a fixed reply to reads and uses no fixture state, so it
        // takes no lock.
        MemoryFixture fixture(1008, 1, littleEndian);
        ASSERT_TRUE(fixture.opened);
        fixture.server.setScript([](const std::string& payload) -> std::vector<std::string>
                                 { return {gdbReplyFrame(payload[0] == 'm' ? "44332211" : "OK")}; });
        std::vector<std::uint32_t> values;
        ASSERT_TRUE(fixture.client->readMemory(0x20, 1, values));
        EXPECT_EQ(values, std::vector<std::uint32_t>{littleEndian ? 0x11223344u : 0x44332211u});
    }
}

// The read needs three pieces and its second is refused, so the third is not sent. The write is
// refused at its first piece and ends there.
TEST(GdbClientMemory, AFailedPieceEndsTheTransfer)
{
    MemoryFixture fixture(1008, 1, true);
    ASSERT_TRUE(fixture.opened);
    fixture.server.setScript(
        [](const std::string& payload) -> std::vector<std::string>
        {
            if (payload.rfind("m000081f8", 0) == 0 || payload[0] == 'X')
                return {gdbReplyFrame("E01")};
            // Other reads get two digits for each byte asked for, so the first piece succeeds with
            // the right length.
            const unsigned int count = gdbreply::parseHex(payload.substr(payload.find(',') + 1));
            return {gdbReplyFrame(std::string(2 * count, '0'))};
        });
    std::vector<std::uint8_t> bytes;
    EXPECT_FALSE(fixture.client->readMemory(0x8000, 1024, bytes));
    EXPECT_EQ(heads(fixture.newRequests()), (std::vector<std::string>{"m00008000,000001f8", "m000081f8,000001f8"}));
    EXPECT_FALSE(fixture.client->writeMemory(0x8000, std::vector<std::uint8_t>(1000), true));
    EXPECT_EQ(fixture.newRequests().size(), 1u);
    // A refused transfer sets no text of its own. The caller adds one, as loadBinary does with
    // "Memory write failed."
    EXPECT_EQ(fixture.client->lastError, "");
}

// The width of the caller's variable limits what is accepted. Eight bytes don't fit an unsigned
// int, and the read fails instead of cutting the value short, while an unsigned long takes them.
TEST(GdbClientRegisters, RepliesAreReadInTheTargetsByteOrderWithinTheCallersWidth)
{
    MemoryFixture little(1008, 1, true);
    ASSERT_TRUE(little.opened);
    little.setRegisterReply("0102030405060708");
    unsigned int narrow = 0;
    EXPECT_FALSE(little.client->readRegister(13, narrow));
    EXPECT_EQ(little.client->lastError, "Register 0xd holds 8 bytes, more than the 4 read.");
    unsigned long wide = 0;
    ASSERT_TRUE(little.client->readRegister(13, wide));
    EXPECT_EQ(wide, 0x0807060504030201ul);
    little.setRegisterReply("010203040506070809");
    EXPECT_FALSE(little.client->readRegisterValue(13, wide, 16));
    EXPECT_EQ(little.client->lastError, "Register 0xd holds 9 bytes, more than the 16 read.");
    // A reply narrower than the variable is accepted: two bytes give 0x1234 with the upper bytes
    // zero.
    little.setRegisterReply("3412");
    ASSERT_TRUE(little.client->readRegister(2, narrow));
    EXPECT_EQ(narrow, 0x1234u);
    // One reply is an error, the other has an odd number of digits and can't be split into bytes.
    for (const std::string bad : {"E01", "123"})
    {
        little.setRegisterReply(bad);
        EXPECT_FALSE(little.client->readRegister(2, narrow)) << bad;
    }
    // Each read sends exactly one request, including those that fail, since the width is known
    // only from the reply.
    EXPECT_EQ(little.newRequests(), (std::vector<std::string>{"p0000000d", "p0000000d", "p0000000d", "p00000002",
                                                              "p00000002", "p00000002"}));

    MemoryFixture big(1008, 1, false);
    ASSERT_TRUE(big.opened);
    big.setRegisterReply("0102030405060708");
    ASSERT_TRUE(big.client->readRegister(13, wide));
    EXPECT_EQ(wide, 0x0102030405060708ul);
    big.setRegisterReply("1234");
    ASSERT_TRUE(big.client->readRegister(2, narrow));
    EXPECT_EQ(narrow, 0x1234u);
}

// Without a width, the type of the value decides: an unsigned int goes out as 4 bytes. A width of
// 2 keeps the low half 0x7788, sent as "8877" or "7788" depending on the byte order.
TEST(GdbClientRegisters, WritesSendTheLowBytesInTheTargetsByteOrder)
{
    MemoryFixture little(1008, 1, true);
    ASSERT_TRUE(little.opened);
    EXPECT_TRUE(little.client->writeRegister(15, 0x3F8000u));
    EXPECT_TRUE(little.client->writeRegister(15, 0x1122334455667788ul, 8));
    EXPECT_TRUE(little.client->writeRegister(15, 0x1122334455667788ul, 2));
    // Widths of 9 and 0 bytes are refused before anything is sent, so the list below holds three
    // requests for five calls.
    EXPECT_FALSE(little.client->writeRegister(15, 1ul, 9));
    EXPECT_FALSE(little.client->writeRegister(15, 1ul, 0));
    EXPECT_EQ(little.newRequests(), (std::vector<std::string>{"P0000000f=00803f00", "P0000000f=8877665544332211",
                                                              "P0000000f=8877"}));

    MemoryFixture big(1008, 1, false);
    ASSERT_TRUE(big.opened);
    EXPECT_TRUE(big.client->writeRegister(15, 0x3F8000u));
    EXPECT_TRUE(big.client->writeRegister(15, 0x1122334455667788ul, 2));
    EXPECT_EQ(big.newRequests(), (std::vector<std::string>{"P0000000f=003f8000", "P0000000f=7788"}));
}

// A register enters the map if it has a usable number and sits directly in a feature. XT has no
// number and BAD's can't be parsed; NESTED and OUTSIDE are in the wrong place. "+8" gives 8 and
// "-1" wraps to 0xFFFFFFFF. The second ACC replaces the first, so the name leads to 4.
TEST(GdbClientRegisters, TheMapComesFromTheDescriptionOncePerSession)
{
    MemoryFixture fixture(1008, 1, true);
    ASSERT_TRUE(fixture.opened);
    fixture.setTargetXml(R"(<?xml version="1.0"?><target><architecture>tms320c28xx</architecture>)"
                         R"(<feature name="a"><reg name="ACC" bitsize="32" regnum="2" type="int"/>)"
                         R"(<reg name="XT" bitsize="32"/><reg name="PC" regnum="+8"/>)"
                         R"(<reg name="BAD" regnum="x1" bitsize="16"/><reg name="NEG" regnum="-1" bitsize="z"/>)"
                         R"(<group><reg name="NESTED" regnum="30"/></group></feature>)"
                         R"(<reg name="OUTSIDE" regnum="31"/>)"
                         R"(<feature><reg name="ACC" regnum="4" bitsize="64"/></feature></target>)");
    const auto& map = fixture.client->getRegisterMap();
    EXPECT_EQ(map, (std::map<std::string, unsigned int>{{"ACC", 4}, {"PC", 8}, {"NEG", 0xFFFFFFFFu}}));
    // Widths are kept by number, so register 2 still has its 32 bits although the name ACC now
    // leads to 4. A missing width, one that can't be parsed and an unknown number all give 0.
    EXPECT_EQ(fixture.client->getRegisterBits(2), 32u);
    EXPECT_EQ(fixture.client->getRegisterBits(4), 64u);
    EXPECT_EQ(fixture.client->getRegisterBits(8), 0u);
    EXPECT_EQ(fixture.client->getRegisterBits(0xFFFFFFFFu), 0u);
    EXPECT_EQ(fixture.client->getRegisterBits(77), 0u);
    // The map and the five width queries share a single read of the description.
    EXPECT_EQ(fixture.newRequests().size(), 1u);
}

// The first description breaks off inside a tag and yields no registers. The second is valid, but
// the client remembers that it has already built the map, so an empty result counts as final for
// the session.
TEST(GdbClientRegisters, AMapThatCameOutEmptyIsNotBuiltAgain)
{
    MemoryFixture fixture(1008, 1, true);
    ASSERT_TRUE(fixture.opened);
    fixture.setTargetXml("<target><feature><reg name=");
    EXPECT_TRUE(fixture.client->getRegisterMap().empty());
    fixture.setTargetXml(R"(<target><feature><reg name="PC" regnum="0" bitsize="32"/></feature></target>)");
    EXPECT_TRUE(fixture.client->getRegisterMap().empty());
    EXPECT_EQ(fixture.client->getRegisterBits(0), 0u);
}

// The stop request latches for the whole process, so the read runs in a child of its own.
void readAfterAStopRequest()
{
    MemoryFixture fixture(1008, 1, true);
    // Exit code 2 tells a failed setup from a failed check, which ends with 1. _Exit leaves at
    // once without running destructors.
    if (!fixture.opened)
        std::_Exit(2);
    GdbClient::requestInterrupt();
    std::vector<std::uint8_t> bytes;
    // 5040 bytes would be ten pieces of 504. The request comes before the first, so not even one
    // may reach the server.
    const bool read = fixture.client->readMemory(0x8000, 5040, bytes);
    const bool written = fixture.client->writeMemory(0x8000, std::vector<std::uint8_t>(10), false);
    // A read of zero bytes has nothing to interrupt and still succeeds, leaving the earlier error
    // text in place.
    const bool nothing = fixture.client->readMemory(0x8000, 0, bytes);
    const bool quiet = fixture.newRequests().empty();
    std::_Exit(!read && !written && nothing && quiet && fixture.client->lastError == "Interrupted (Ctrl-C)." ? 0 : 1);
}

TEST(GdbClientMemoryInterrupt, AStopRequestedBeforeALongReadSendsNothing)
{
    // The "threadsafe" style starts the test program anew for the child instead of continuing from
    // a bare fork, which matters once a process may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(readAfterAStopRequest(), ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace gdb_client_memory_test
