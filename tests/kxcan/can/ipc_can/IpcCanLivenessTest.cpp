// The client's watch over its server, and a peer that writes garbage into the channel.
#include "IpcCanFixture.h"

#include <gtest/gtest.h>

namespace ipc_can_test {
namespace {

std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    // Moves on by one character after each hit, so overlapping occurrences count as well.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

TEST(IpcCanLiveness, AKilledServerIsReportedOnceOnStandardErrorAfterTheTimeout)
{
    Channel channel;
    // The server runs in a child process so that it can die without closing its channel, leaving
    // the segment and its last counter value behind.
    Peer server({"server", channel.name(), "1", "quiet"});
    ASSERT_EQ(server.readLine(), "open 1");
    ASSERT_TRUE(heartBeatRuns(channel.name()));
    auto client = openOnBus(channel.name(), false, 1);
    ASSERT_TRUE(client->sendMessage(frame(0x5, false, 1), 0));
    Frame confirmed;
    // The confirmation shows that the client was exchanging frames with a live server before the
    // kill.
    ASSERT_TRUE(client->getSentMessage(confirmed, kGenerousMs));

    // The client counts from the last beat it saw, which is before the kill by as long as the server went
    // unscheduled; a beat seen after this clock read bounds that beat from below.
    const auto beforeLastBeat = Clock::now();
    ASSERT_TRUE(heartBeatRuns(channel.name()));
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    server.kill();
    EXPECT_EQ(server.wait(), -1);
    // State 3 is open but off the bus: the client gives up the bus by itself and stays open until
    // close.
    const bool reported = eventually([&] { return client->getState() == 3; });
    const auto reportedAfter = msSince(beforeLastBeat);
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // a second report would come by now
    // Both captures end before the first fatal check, which would leave the function and keep
    // later output hidden.
    const auto errors = ::testing::internal::GetCapturedStderr();
    const auto output = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(reported);
    EXPECT_GE(reportedAfter, 2000);
    EXPECT_EQ(occurrences(errors, "Server disconnected.\n"), 1u) << errors;
    EXPECT_EQ(output, "");
    EXPECT_FALSE(client->sendMessage(frame(0x6, false, 1), 0));
    EXPECT_FALSE(client->goBusOn()) << "its server is gone";
    EXPECT_EQ(client->getState(), 3);
    client->close();
    EXPECT_EQ(client->getState(), 0);
}

TEST(IpcCanLiveness, AServerGoingBusOffIsNoticedAtTheNextPoll)
{
    Channel channel;
    Peer server({"server", channel.name(), "1", "echo"});
    ASSERT_EQ(server.readLine(), "open 1");
    ASSERT_TRUE(heartBeatRuns(channel.name()));
    auto client = openOnBus(channel.name(), false, 1);
    ASSERT_TRUE(client->sendMessage(frame(0x5, false, 1), 0));
    Frame echoed;
    ASSERT_TRUE(client->getReceivedMessage(echoed, kGenerousMs));

    ::testing::internal::CaptureStderr();
    // Read before the command goes out, so the time includes the peer's answer as well. The limit
    // of 1500 ms still lies below the 2000 ms that a silent server is allowed, so the notice
    // cannot come from that timeout.
    const auto offAt = Clock::now();
    server.writeLine("busoff");
    ASSERT_EQ(server.readLine(), "busoff");
    const bool reported = eventually([&] { return client->getState() == 3; });
    const auto reportedAfter = msSince(offAt);
    const auto errors = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reported);
    EXPECT_LT(reportedAfter, 1500) << "well before the keep-alive timeout";
    EXPECT_EQ(occurrences(errors, "Server disconnected.\n"), 1u) << errors;
    // A frame received before stays readable until close.
    server.closeInput();
    EXPECT_EQ(server.readLine(), "closed");
}

// The test plays the server here and writes the slot that the client reads. The second half shows
// that the client goes on reading after a frame it had to drop.
TEST(IpcCanHostileSlot, ALengthAbove64DropsTheFrameAndFreesTheSlot)
{
    Channel channel;
    TestSegment segment(channel.name(), {});
    auto client = openOnBus(channel.name(), false, 1);
    auto& slot = *segment.clientRead;
    slot.id = 0x55;
    slot.length = 65;
    // The flag comes last, since it hands the slot to the client; set earlier, the client could
    // read fields that are only half written.
    slot.full.store(1);
    ASSERT_TRUE(eventually([&] { return slot.full.load() == 0; }));
    Frame received;
    EXPECT_FALSE(client->getReceivedMessage(received, 50));

    // Safe to write again only because the client has cleared the flag. The identifier is left
    // from the first frame, so 0x55 is expected once more.
    slot.length = 3;
    slot.data[0] = 7;
    slot.full.store(1);
    ASSERT_TRUE(client->getReceivedMessage(received, kGenerousMs));
    EXPECT_EQ(received->mId, 0x55u);
    EXPECT_EQ(bytes(*received), (std::vector<unsigned char>{7, slot.data[1], slot.data[2]}));
}

class IpcCanHostile : public ::testing::TestWithParam<bool>
{
};

// The hostile writer scribbles over both slots and the counter of a real server's segment.
TEST_P(IpcCanHostile, GarbageInTheSlotsNeverMovesTheAdapterOutsideTheSegment)
{
    Channel channel;
    auto server = openOnBus(channel.name(), true, 1);
    auto client = openOnBus(channel.name(), false, 1);
    // The parameter picks the side whose reading is watched; the other one sends proper frames
    // into the same slot while the garbage arrives.
    auto& reader = GetParam() ? *server : *client;
    auto& writer = GetParam() ? *client : *server;

    Peer hostile({"hostile", channel.name(), "1000"});
    ASSERT_EQ(hostile.readLine(), "open 1");
    int received = 0;
    const auto end = Clock::now() + std::chrono::milliseconds(1000);
    while (Clock::now() < end)
    {
        // The result is ignored: a refused send does no harm, as the hostile writer fills the
        // slots as well.
        writer.sendMessage(frame(0x9, false, 64), 0);
        Frame taken;
        while (reader.getReceivedMessage(taken, 0))
        {
            ++received;
            // The hostile writer sets most lengths far above 64, so a length passed on unchecked
            // would soon show here.
            ASSERT_LE(taken->mLength, 64u);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(hostile.readLine(), "done");
    EXPECT_EQ(hostile.wait(), 0);
    // Without this the test would also pass if nothing had been read at all. About one hostile
    // length in four is drawn from 0 to 64, so some frames are acceptable.
    EXPECT_GT(received, 0) << "frames of a length within 64 were taken";
    // The reader may have left the bus over the scribbled counter, but it must not have closed.
    EXPECT_NE(reader.getState(), 0);
}

INSTANTIATE_TEST_SUITE_P(Readers, IpcCanHostile, ::testing::Values(true, false),
    [](const auto& info) { return std::string(info.param ? "ServerReads" : "ClientReads"); });

} // namespace
} // namespace ipc_can_test
