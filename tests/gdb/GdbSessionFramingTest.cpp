/*
 * Checks the framing of packets over a real socket, in both directions. One table sends raw bytes
 * and compares the delivered requests and the acknowledgements; the other has the consumer reply
 * and compares the frame sent. The tables then send a marker packet to show that no further
 * request was queued, and look for unread bytes. Two more tests cover resending on '-' and holding
 * back replies until the client acknowledges the one before.
 */
#include "GdbServerFixture.h"

#include <ostream>

namespace
{
// A client's bytes in the pieces it writes them, the requests the consumer gets for them and the bytes the
// client gets back, the consumer answering nothing.
struct ReceiveCase
{
    // Also becomes part of the test's name, so it has to be unique in its table and made of
    // letters and digits.
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> delivered;
    // Leaves out the '+' for the marker, which requestsThroughMarker() reads itself.
    std::string answered;
};

// GoogleTest prints a parameter through this operator, so a failure shows the row's name and not
// its raw control bytes.
std::ostream& operator<<(std::ostream& out, const ReceiveCase& c)
{
    return out << c.name;
}

class GdbReceiveTable : public GdbServerTest, public ::testing::WithParamInterface<ReceiveCase>
{
};

TEST_P(GdbReceiveTable, DeliversAndAcknowledges)
{
    const auto& c = GetParam();
    auto client = connect();
    std::string bytes;
    std::vector<std::size_t> sizes;
    // The pieces are joined into one text and their sizes say where to cut it again, so the sizes
    // add up to its length.
    for (const auto& piece : c.pieces)
    {
        bytes += piece;
        sizes.push_back(piece.size());
    }
    client->sendInPieces(bytes, sizes);
    // Has to come before the marker is sent, or the marker's own '+' could be taken for one the
    // row expects.
    EXPECT_TRUE(receives(*client, c.answered));
    EXPECT_EQ(requestsThroughMarker(*client), c.delivered);
    EXPECT_EQ(client->unread(), "");
}

// After '}' the next byte is sent xor 0x20: ']' (0x5d) stands for '}' (0x7d).
const std::string kEscapedBracket = std::string("X}]");
// 0x03 xor 0x20 is '#' (0x23), so behind an escape the interrupt byte is plain data.
const std::string kEscapedHash = std::string("X}\x03", 3);

// The checksum is the sum of the bytes as sent, escapes included, modulo 256: "qSupported" adds up
// to 1079, which leaves 0x37. EscapeAcrossReads cuts between '}' and ']'; its substr(5) drops
// "$X}]#" and keeps the two digits. "a\x03" "b" is written in two parts because \x03b would be
// read as a single escape.
INSTANTIATE_TEST_SUITE_P(
    Framing, GdbReceiveTable,
    ::testing::Values(
        ReceiveCase{"ReadsOfFiveFiveAndFour", {"$qSup", "porte", "d#37"}, {"qSupported"}, "+"},
        ReceiveCase{"TwoPacketsInOneRead", {gdbClientFrame("g") + gdbClientFrame("m0,4")}, {"g", "m0,4"}, "++"},
        ReceiveCase{"UpperCaseChecksumDigits", {"$?#3F"}, {"?"}, "+"},
        // Other checksum texts read as a formatted hexadecimal extraction does: blanks and a sign before
        // the number, which ends at the first character that is no digit.
        ReceiveCase{"ChecksumTextReadAsAFormattedExtraction",
                    {"$\x05#5z", "$\x05# 5", "$\x05#+5", "$\x05#z5"},
                    {"\x05", "\x05", "\x05"},
                    "+++-"},
        ReceiveCase{"WrongChecksumIsRejected", {"$g#00"}, {}, "-"},
        ReceiveCase{"RejectedThenResent", {"$g#00", "$g#67"}, {"g"}, "-+"},
        ReceiveCase{"EscapedBracketIsABrace", {gdbClientFrame(kEscapedBracket)}, {"X}"}, "+"},
        ReceiveCase{"EscapedInterruptByteIsAHash", {gdbClientFrame(kEscapedHash)}, {"X#"}, "+"},
        ReceiveCase{"EscapeAcrossReads", {"$X}", "]#" + gdbClientFrame(kEscapedBracket).substr(5)}, {"X}"}, "+"},
        ReceiveCase{"StarIsAPayloadByte", {gdbClientFrame("a*b")}, {"a*b"}, "+"},
        ReceiveCase{"InterruptByteInsideAPayload", {gdbClientFrame(std::string("a\x03" "b", 3))},
                    {std::string("a\x03" "b", 3)}, "+"},
        ReceiveCase{"DollarInsideAPayload", {gdbClientFrame("a$b")}, {"a$b"}, "+"},
        ReceiveCase{"EmptyPacketIsAnsweredByTheSession", {"$#00"}, {}, "+$#00"},
        ReceiveCase{"InterruptBetweenPacketsIsNotAcknowledged", {"\x03", "$g#67"}, {"\x03", "g"}, "+"},
        ReceiveCase{"NoiseBetweenPacketsIsIgnored", {"xyz+-#00" + gdbClientFrame("g")}, {"g"}, "+"}),
    [](const auto& info) { return std::string(info.param.name); });

// A reply as the consumer writes it and the frame the client gets.
struct ReplyCase
{
    const char* name;
    std::string reply;
    std::string frame;
};

std::ostream& operator<<(std::ostream& out, const ReplyCase& c)
{
    return out << c.name;
}

class GdbReplyTable : public GdbServerTest, public ::testing::WithParamInterface<ReplyCase>
{
};

TEST_P(GdbReplyTable, FramesTheReply)
{
    const auto& c = GetParam();
    auto client = connect();
    client->send("$g#67");
    ASSERT_TRUE(receives(*client, "+"));
    answer(next(), c.reply);
    EXPECT_TRUE(receives(*client, c.frame));
    // Acknowledges the reply first, so that no frame is pending when the marker is sent.
    client->send("+");
    EXPECT_EQ(requestsThroughMarker(*client), std::vector<std::string>{});
    EXPECT_EQ(client->unread(), "");
}

// The longest reply that is sent whole; the table's last row is one byte longer and becomes E01.
const std::string kLongestReply(20475, 'a');

// Checksums have two lower-case digits: "OK" is 79 + 75 = 154, or 9a, and a sum of 1 is written
// 01. "a*b}#$" adds up to 433, which leaves 177, or b1.
INSTANTIATE_TEST_SUITE_P(
    Framing, GdbReplyTable,
    ::testing::Values(ReplyCase{"Ok", "OK", "$OK#9a"}, ReplyCase{"Empty", "", "$#00"},
                      ReplyCase{"SmallSumHasALeadingZero", "\x01", "$\x01#01"},
                      ReplyCase{"SpecialBytesGoOutUnescaped", "a*b}#$", "$a*b}#$#b1"},
                      ReplyCase{"LongestReplyIsFramedWhole", kLongestReply, gdbClientFrame(kLongestReply)},
                      ReplyCase{"LongerReplyIsAnError", std::string(20476, 'a'), "$E01#a6"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GdbServerTest, EachNakResendsTheIdenticalFrame)
{
    auto client = connect();
    client->send("$g#67");
    ASSERT_TRUE(receives(*client, "+"));
    answer(next(), "1234");
    const std::string frame = "$1234#ca";
    ASSERT_TRUE(receives(*client, frame));
    // Repeated to show that the frame is kept after a resend and given up only on '+'.
    for (int resend = 0; resend < 3; ++resend)
    {
        client->send("-");
        EXPECT_TRUE(receives(*client, frame)) << "resend " << resend;
    }
    client->send("+");
    EXPECT_EQ(requestsThroughMarker(*client), std::vector<std::string>{});
    EXPECT_EQ(client->unread(), "");
}

TEST_F(GdbServerTest, LaterRepliesWaitForTheAcknowledgement)
{
    auto client = connect();
    client->send(gdbClientFrame("a") + gdbClientFrame("b") + gdbClientFrame("c"));
    ASSERT_TRUE(receives(*client, "+++"));
    answer(next(), "1");
    answer(next(), "2");
    // Taken from the queue now but answered later, so that its reply meets a frame that is still
    // unacknowledged.
    const auto third = next();
    ASSERT_TRUE(receives(*client, "$1#31"));
    // The second reply was queued before the interrupt was sent: the server has decided on it once the
    // interrupt is delivered, and holds it.
    client->send("\x03");
    EXPECT_EQ(nextRequest(), "\x03");
    EXPECT_TRUE(staysQuiet(*client));

    client->send("+");
    EXPECT_TRUE(receives(*client, "$2#32"));
    // "$2#32" is still waiting for its '+', so this reply must be held as the second one was.
    answer(third, "3");
    client->send("\x03");
    EXPECT_EQ(nextRequest(), "\x03");
    EXPECT_TRUE(staysQuiet(*client));

    // The client's next packet acknowledges the held reply as '+' does.
    client->send(gdbClientFrame("d"));
    // Six bytes are the '+' for "d" and the five of "$3#33". Their order is left open, so both are
    // looked for in one read.
    const auto answered = client->read(6);
    EXPECT_NE(answered.find("$3#33"), std::string::npos) << answered;
    EXPECT_NE(answered.find('+'), std::string::npos) << answered;
    EXPECT_EQ(nextRequest(), "d");
}
} // namespace
