// A client notices a server that closed, died, or only wrapped its counter.
#include "IpcSerialFixture.h"

#include <gtest/gtest.h>

using namespace ipc_serial_test;

namespace {

std::string text(const std::vector<char>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

} // namespace

// A disconnect is queued behind the received bytes as a marker that counts as one character: three
// echoed bytes make 3 available, and the marker makes it 4.
TEST(IpcSerialLiveness, ClosedServerIsReportedOnceAfterTheBytesBeforeIt)
{
    Channel channel;
    Peer peer({"server", channel.name(), "10", "echo"});
    ASSERT_EQ(peer.readLine(), "open 1");
    auto adapter = makeAdapter(channel.name(), false, 10);
    ASSERT_TRUE(adapter->open()) << errorText(*adapter);
    // This mapping keeps the counter readable after the server has closed.
    SegmentView view(channel.name());

    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(adapter->send({'a', 'b', 'c'}));
    // The echo has to be back before the server is told to stop, or the marker could come before
    // the bytes.
    ASSERT_TRUE(eventually([&] { return adapter->numReceivedCharsAvailable() == 3; }));
    peer.closeInput();
    EXPECT_EQ(peer.readLine(), "closed");
    EXPECT_EQ(view.counter->load(), -1) << "a server's last tick marks it gone";
    ASSERT_TRUE(eventually([&] { return adapter->numReceivedCharsAvailable() == 4; }));
    const auto printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "Server disconnected.\n");

    std::vector<char> data{'o', 'l', 'd'};
    // Ten bytes are asked for, but the read ends at the marker after three and leaves the marker
    // to the next call.
    EXPECT_TRUE(adapter->getReceived(data, 10, kGenerousMs));
    EXPECT_EQ(text(data), "oldabc") << "bytes before the marker come first, earlier bytes stay";
    EXPECT_TRUE(adapter->getReceived(data, 10, kGenerousMs));
    EXPECT_EQ(text(data), "oldabc") << "the marker: true with nothing appended";
    // The buffer must be empty here, since a read into one that already holds bytes may answer
    // true without any news.
    std::vector<char> empty;
    EXPECT_FALSE(adapter->getReceived(empty, 10, 50)) << "reported once";
    EXPECT_EQ(peer.wait(), 0);
    adapter->close();
}

// A killed process cannot store the -1 of an orderly close, so the standing counter is the one
// sign left. The echo beforehand proves that the connection worked.
TEST(IpcSerialLiveness, KilledServerIsNoticedWhenItsCounterStops)
{
    Channel channel;
    Peer peer({"server", channel.name(), "5", "echo"});
    ASSERT_EQ(peer.readLine(), "open 1");
    auto adapter = makeAdapter(channel.name(), false, 5);
    ASSERT_TRUE(adapter->open()) << errorText(*adapter);
    ASSERT_TRUE(adapter->send({'z'}));
    ASSERT_EQ(receive(*adapter, 1), std::vector<char>{'z'});

    ::testing::internal::CaptureStdout();
    peer.kill();
    const auto killed = Clock::now();
    EXPECT_EQ(peer.wait(), -1);
    std::vector<char> data;
    // A single long wait has to be ended by the marker itself: true, with nothing appended.
    EXPECT_TRUE(adapter->getReceived(data, 1, kGenerousMs));
    EXPECT_TRUE(data.empty());
    EXPECT_GE(msSince(killed), 1000) << "not before the counter stood still for 2000 ms";
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Server disconnected.\n");
    adapter->close();
}

TEST(IpcSerialLiveness, CounterWrappingToZeroIsNoStop)
{
    Channel channel;
    TestSegment server(channel.name(), {});
    // Set before the client opens, so that it first sees a value close to the wrap. Five bumps
    // reach 65535 and the sixth gives 0, well within the 40 steps.
    server.counter->store(65530);
    auto adapter = makeAdapter(channel.name(), false, 1);
    ASSERT_TRUE(adapter->open()) << errorText(*adapter);

    ::testing::internal::CaptureStdout();
    bool wrapped = false;
    for (int step = 0; step < 40; ++step)
    {
        server.bumpCounter();
        wrapped = wrapped || server.counter->load() == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(wrapped);
    // A disconnect marker would count as one character here.
    EXPECT_EQ(adapter->numReceivedCharsAvailable(), 0u);

    // Still polled: a block written now arrives.
    std::memcpy(server.clientRead->data, "ok", 2);
    server.clientRead->length = 2;
    server.clientRead->full.store(1);
    std::vector<char> data;
    ASSERT_TRUE(eventually([&] {
        // The counter keeps moving while waiting, otherwise the client could give the server up
        // before the block arrives.
        server.bumpCounter();
        adapter->getReceived(data, 2, 5);
        return data.size() == 2;
    }));
    EXPECT_EQ(text(data), "ok");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    adapter->close();
}
