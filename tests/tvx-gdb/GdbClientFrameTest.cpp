// The client's framing and reply checks without I/O: request frames, reply decoding, console text, and
// the texts the requests are checked by.
#include "tvx-gdb/GdbClientFrame.h"
#include "tvx-gdb/GdbReplyText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gdb_client_frame_test
{
namespace
{

// Goes through vectors of bytes, so NUL and the framing characters reach requestFrame unchanged.
// With first set, the expected frame starts with "+" ahead of "$"; without it, it starts at "$".
std::string frame(const std::string& payload, bool first)
{
    const std::vector<char> bytes =
        gdbframe::requestFrame(std::vector<unsigned char>(payload.begin(), payload.end()), first);
    return std::string(bytes.begin(), bytes.end());
}

// Returns whatever was decoded even when decodeReplyPayload reports false, so a test can check the
// prefix kept at the limit. The verdict goes to fits only if the caller passes a pointer; the sum
// is dropped.
std::string decode(const std::string& raw, bool* fits = nullptr, std::size_t limit = gdbframe::kMaxReplyBytes)
{
    std::vector<unsigned char> decoded;
    unsigned int sum = 0;
    const bool ok = gdbframe::decodeReplyPayload(raw, decoded, sum, limit);
    if (fits)
        *fits = ok;
    return std::string(decoded.begin(), decoded.end());
}

TEST(GdbClientFrame, RequestFramesEscapeAndSum)
{
    // The checksum covers the escaped bytes, not the payload: "a#b" travels as 61 7d 03 62, which
    // adds up to 0x143 and leaves "43". An escaped byte is "}" followed by the byte XOR 0x20, so
    // "#" (0x23) becomes 0x03.
    const struct
    {
        std::string payload;
        bool first;
        // The split literal after \x03 matters: joined, the "b" would be read as another hex digit
        // of the escape. Payloads holding a NUL need the explicit length, or the string would end
        // there.
        std::string wire;
    } cases[] = {
        {"", true, "+$#00"},
        {"", false, "$#00"},
        {"a#b", false, std::string("$a}\x03" "b#43")},
        {"qSupported", true, "+$qSupported#37"},
        {std::string("$}*", 3), false, std::string("$}\x04}]}\x0a#") + "e2"},
        {std::string("\0x", 2), false, std::string("$\0x#78", 6)},
    };
    for (const auto& each : cases)
        EXPECT_EQ(frame(each.payload, each.first), each.wire) << each.payload;
}

TEST(GdbClientFrame, ReplyPayloadsDecode)
{
    // The character after "*" gives its code minus 29 as the number of further copies: a space
    // (32) adds 3, so "0* " is four zeros. Codes of 29 or less add none, and a mark with nothing
    // before it is swallowed with its count. A "}" in the count's place is a count (125 - 29 =
    // 96), while "}*" is an escaped 0x0a and no run mark.
    const struct
    {
        std::string raw;
        std::string decoded;
    } cases[] = {
        {"OK", "OK"},
        {"}]", "}"},
        {"0* ", "0000"},
        {"0*\x1d", "0"},
        {"0*\x1c", "0"},
        {"*!x", "x"},
        {"*", ""},
        {"ab}", "ab"},
        {"a}*", "a\x0a"},
        {"a*}", std::string(1 + 0x7d - 29, 'a')},
    };
    for (const auto& each : cases)
        EXPECT_EQ(decode(each.raw), each.decoded) << each.raw;
}

TEST(GdbClientFrame, DecodingStopsAtTheLimit)
{
    bool fits = true;
    // Each "*~" adds 97 copies: 11 marks make 1 + 1067 bytes.
    std::string raw = "0";
    for (int i = 0; i < 11; ++i)
        raw += "*~";
    EXPECT_EQ(decode(raw, &fits, 1068).size(), 1068u);
    EXPECT_TRUE(fits);
    // Ten marks make 971 bytes, leaving room for 96 of the last 97 copies: a run is cut in the
    // middle and the prefix stays.
    EXPECT_EQ(decode(raw, &fits, 1067).size(), 1067u);
    EXPECT_FALSE(fits);
    EXPECT_EQ(decode("abc", &fits, 2), "ab");
    EXPECT_FALSE(fits);
    // The limit counts decoded bytes; the escaped pair is one byte, the second, and does not fit.
    EXPECT_EQ(decode("a}b", &fits, 1), "a");
    EXPECT_FALSE(fits);
}

TEST(GdbClientFrame, ChecksumDigitsAndConsoleText)
{
    EXPECT_EQ(gdbframe::leadingHexValue("9a"), 0x9au);
    EXPECT_EQ(gdbframe::leadingHexValue("9A"), 0x9au);
    // Reading stops at the first character that is not a hex digit, giving 0 if there is none
    // before it.
    EXPECT_EQ(gdbframe::leadingHexValue("9z"), 9u);
    EXPECT_EQ(gdbframe::leadingHexValue("z9"), 0u);
    EXPECT_EQ(gdbframe::consoleBytes("48656c6c6f0a"), "Hello\n");
    // A last digit without a partner is dropped, and a pair that is not hex still yields a byte,
    // zero.
    EXPECT_EQ(gdbframe::consoleBytes("4F6B7"), "Ok");
    EXPECT_EQ(gdbframe::consoleBytes("zz41"), std::string("\0A", 2));

    std::string buffer = "ab";
    // Only the part that fits is appended: two of the four characters here, then nothing once the
    // buffer is full.
    gdbframe::appendBounded(buffer, "cdef", 4);
    EXPECT_EQ(buffer, "abcd");
    gdbframe::appendBounded(buffer, "g", 4);
    EXPECT_EQ(buffer, "abcd");
}

TEST(GdbClientFrame, PacketSizeFromTheFeatureList)
{
    // The size is read as hex (3f0 is 1008). The fallback of 500 serves when the field is absent,
    // zero or unreadable; larger values are capped, even one too wide for 32 bits.
    const struct
    {
        std::string reply;
        unsigned int size;
    } cases[] = {
        {"PacketSize=3f0;qXfer:features:read+;QStartNoAckMode+", 1008},
        {"qXfer:features:read+;PacketSize=800", 2048},
        {"PacketSize=0", 500},
        {"qXfer:features:read+", 500},
        {"PacketSize=20000;QStartNoAckMode+", 0x20000},
        {"PacketSize=40001", gdbreply::kMaxPacketSize},
        {"PacketSize=1234567890abcdef", gdbreply::kMaxPacketSize},
        {"PacketSize=zz", 500},
    };
    for (const auto& each : cases)
        EXPECT_EQ(gdbreply::packetSizeFrom(each.reply, 500), each.size) << each.reply;
}

TEST(GdbClientFrame, MemoryAndRegisterReplies)
{
    std::vector<std::uint8_t> bytes;
    EXPECT_TRUE(gdbreply::memoryReply("0102a0ff", 4, bytes));
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x01, 0x02, 0xA0, 0xFF}));
    // A reply shorter than the requested count fails and also empties the vector, so bytes of the
    // previous read can't pass for new ones.
    EXPECT_FALSE(gdbreply::memoryReply("0102", 4, bytes));
    EXPECT_TRUE(bytes.empty());
    EXPECT_FALSE(gdbreply::memoryReply("E01", 4, bytes));
    EXPECT_FALSE(gdbreply::memoryReply("", 0, bytes));
    // Only the length is checked against the count; digits that are not hex decode to zero.
    EXPECT_TRUE(gdbreply::memoryReply("zz", 1, bytes));
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x00}));

    EXPECT_TRUE(gdbreply::registerReply("00100020", bytes));
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x00, 0x10, 0x00, 0x20}));
    // No count is given for a register, so an odd number of digits is what rejects this reply.
    EXPECT_FALSE(gdbreply::registerReply("0010002", bytes));
    EXPECT_FALSE(gdbreply::registerReply("E01", bytes));

    EXPECT_EQ(gdbreply::hex8(0x3f8a2), "0003f8a2");
    // The byte 0xc3 is negative where char is signed; it must still give two digits, not a
    // sign-extended value.
    EXPECT_EQ(gdbreply::hexBytes(std::string("status\xc3")), "737461747573c3");
}

TEST(GdbClientFrame, ObjectChunksEndAndStayBounded)
{
    std::string object;
    // Chunks are appended to the same string, so the caller keeps it between calls; a bare "l"
    // ends the object and adds nothing.
    EXPECT_EQ(gdbreply::takeObjectChunk("mabc", object), gdbreply::ObjectChunk::Next);
    EXPECT_EQ(gdbreply::takeObjectChunk("ldef", object), gdbreply::ObjectChunk::Last);
    EXPECT_EQ(object, "abcdef");
    EXPECT_EQ(gdbreply::takeObjectChunk("l", object), gdbreply::ObjectChunk::Last);
    // An empty "m" chunk would keep the reader asking the same offset for ever.
    EXPECT_EQ(gdbreply::takeObjectChunk("m", object), gdbreply::ObjectChunk::Failed);
    EXPECT_EQ(gdbreply::takeObjectChunk("E00", object), gdbreply::ObjectChunk::Failed);
    EXPECT_EQ(gdbreply::takeObjectChunk("", object), gdbreply::ObjectChunk::Failed);

    // Starts one byte below the cap: "y" fills it exactly and is accepted, "z" is refused and
    // leaves the size unchanged.
    std::string large(gdbreply::kMaxObjectBytes - 1, 'x');
    EXPECT_EQ(gdbreply::takeObjectChunk("my", large), gdbreply::ObjectChunk::Next);
    EXPECT_EQ(gdbreply::takeObjectChunk("mz", large), gdbreply::ObjectChunk::Failed);
    EXPECT_EQ(large.size(), gdbreply::kMaxObjectBytes);
}

} // namespace
} // namespace gdb_client_frame_test
