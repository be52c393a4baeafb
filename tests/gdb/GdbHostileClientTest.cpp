/*
 * Sends the GDB server packets at and above its payload cap and checks that the client gets the
 * error E01 while the consumer gets no such request. A marker packet sent afterwards shows that
 * nothing was queued before it. The last test streams a payload far above the cap and compares the
 * memory of the process, which hosts the server as well, before and after.
 */
#include "GdbServerFixture.h"
#include "gdb/GdbPacketReceiver.h"

#include <chrono>
#include <fstream>

namespace
{
constexpr std::size_t kCap = GdbPacketReceiver::kMaxPayload;

// A packet whose unescaped payload has `size` bytes, with a checksum that matches or not.
std::string packetOf(std::size_t size, bool goodChecksum)
{
    auto frame = gdbClientFrame(std::string(size, 'a'));
    // Swaps the last checksum digit for a different one, whatever it was: '0' becomes '1',
    // anything else becomes '0'.
    if (!goodChecksum)
        frame.back() = frame.back() == '0' ? '1' : '0';
    return frame;
}

TEST_F(GdbServerTest, PayloadsAboveTheCapAreAnsweredWithAnError)
{
    auto client = connect();
    client->send(packetOf(kCap, true));
    ASSERT_TRUE(receives(*client, "+"));
    const auto largest = next();
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->request.size(), kCap) << "the largest payload is delivered whole";

    // The checksum is judged before the size: a damaged packet gets '-', and only an intact one is
    // answered with the error.
    client->send(packetOf(kCap + 1, false));
    EXPECT_TRUE(receives(*client, "-"));
    client->send(packetOf(kCap + 1, true));
    EXPECT_TRUE(receives(*client, "+$E01#a6"));
    client->send("+");
    EXPECT_EQ(requestsThroughMarker(*client), std::vector<std::string>{}) << "the consumer never sees it";
}

TEST_F(GdbServerTest, WithoutAcknowledgementsAPayloadAboveTheCapIsStillAnsweredWithAnError)
{
    auto client = connect();
    client->send(gdbClientFrame("QStartNoAckMode"));
    ASSERT_TRUE(receives(*client, "+"));
    answer(next(), "OK");
    ASSERT_TRUE(receives(*client, "$OK#9a"));
    client->send("+");

    client->send(packetOf(kCap + 1, false));
    client->send(packetOf(kCap + 1, true));
    EXPECT_TRUE(receives(*client, "$E01#a6")) << "no '-' for the first, no '+' for the second";
    // The marker gets no '+' in this mode, so the helper is told not to wait for one.
    EXPECT_EQ(requestsThroughMarker(*client, false), std::vector<std::string>{}) << "the consumer never sees it";
    EXPECT_TRUE(staysQuiet(*client));
}

TEST_F(GdbServerTest, EscapedBytesCountOnceTowardsTheCap)
{
    auto client = connect();
    std::string wire;
    // On the wire this is twice the cap. Each "}]" decodes to one byte, ']' (0x5d) xor 0x20 = '}'
    // (0x7d), so the payload is exactly at the cap.
    for (std::size_t i = 0; i < kCap; ++i)
        wire += "}]";
    client->send(gdbClientFrame(wire));
    ASSERT_TRUE(receives(*client, "+"));
    const auto transaction = next();
    ASSERT_TRUE(transaction);
    EXPECT_EQ(transaction->request, std::string(kCap, '}'));
}

long residentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    // The line reads like "VmRSS:   1234 kB"; std::stol skips the blanks and stops at the unit.
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

TEST_F(GdbServerTest, AnEndlessPayloadStaysWithinTheCapWhileOthersAreServed)
{
    // Two halves of six chunks make 12 MiB, with the other client served between them while the
    // packet is still open.
    constexpr std::size_t kChunk = 1 << 20;
    constexpr int kChunksPerHalf = 6;
    const std::string chunk(kChunk, 'a');
    auto endless = connect();
    auto other = connect();
    const auto before = residentKiB();

    endless->send("$");
    for (int i = 0; i < kChunksPerHalf; ++i)
        endless->send(chunk);
    other->send(gdbClientFrame("alive"));
    EXPECT_TRUE(receives(*other, "+"));
    const auto alive = next();
    ASSERT_TRUE(alive);
    EXPECT_EQ(alive->request, "alive");
    answer(alive, "yes");
    EXPECT_TRUE(receives(*other, gdbClientFrame("yes")));
    for (int i = 0; i < kChunksPerHalf; ++i)
        endless->send(chunk);
    // 12 MiB of 'a' sum to 0 modulo 256.
    endless->send("#00");
    // The '+' shows that the checksum was carried on over the whole payload, past the point where
    // its bytes are kept.
    EXPECT_TRUE(receives(*endless, "+$E01#a6"));

    // The limit is half of what was sent, so a stored payload would exceed it. The chunk itself
    // was allocated before the first measurement.
    const auto grownKiB = residentKiB() - before;
    EXPECT_LT(grownKiB, 6 * 1024) << "the server kept the payload";
}
} // namespace
