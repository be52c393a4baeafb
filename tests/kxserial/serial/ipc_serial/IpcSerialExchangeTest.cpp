// Bytes between two processes: both directions, whole frames, and flow control through the mailboxes.
#include "IpcSerialFixture.h"
#include "PeerChecksum.h"

#include <gtest/gtest.h>

using namespace ipc_serial_test;

// The side that is the server opens first, because it creates the channel the client then joins.
// Reading the peer's "open 1" line is what proves that the other process has finished opening
// before anything is sent.
TEST(IpcSerialExchange, BlocksTravelBothWaysBetweenProcesses)
{
    struct Case
    {
        bool testIsServer;
        int pollMs;
    };
    // Both roles run at a fast and a slow poll period, so the exchange may not depend on which
    // side polls or how often.
    for (const Case& c : {Case{false, 1}, Case{true, 1}, Case{false, 100}, Case{true, 100}})
    {
        SCOPED_TRACE(std::string(c.testIsServer ? "server" : "client") + " at " + std::to_string(c.pollMs));
        Channel channel;
        const auto period = std::to_string(c.pollMs);
        std::unique_ptr<Peer> peer;
        auto adapter = makeAdapter(channel.name(), c.testIsServer, c.pollMs);
        if (c.testIsServer)
        {
            ASSERT_TRUE(adapter->open()) << errorText(*adapter);
            // Started after the adapter is open, since this peer is the client and needs an
            // existing segment.
            peer = std::make_unique<Peer>(std::vector<std::string>{"client", channel.name(), period, "echo"});
            ASSERT_EQ(peer->readLine(), "open 1");
        }
        else
        {
            peer = std::make_unique<Peer>(std::vector<std::string>{"server", channel.name(), period, "echo"});
            ASSERT_EQ(peer->readLine(), "open 1");
            ASSERT_TRUE(adapter->open()) << errorText(*adapter);
        }

        std::vector<char> expected;
        // The sizes sit around the 512-byte block: exactly one block, a single byte, 700 as 512 +
        // 188, and 1024 as two full blocks.
        for (std::size_t size : {512u, 1u, 700u, 1024u})
        {
            // The size doubles as the seed, so each frame starts with different bytes and a
            // leftover from an earlier one would not match.
            const auto frame = pattern(size, static_cast<int>(size));
            ASSERT_TRUE(adapter->send(frame));
            expected.insert(expected.end(), frame.begin(), frame.end());
            const auto echoed = receive(*adapter, frame.size());
            ASSERT_EQ(echoed, frame) << "frame of " << size;
        }
        ::testing::internal::CaptureStdout(); // a client adapter announces the server's end
        // End of input is the peer's signal to leave its echo loop, close its adapter and print
        // "closed", so that line has to be read before the exit code is checked.
        peer->closeInput();
        EXPECT_EQ(peer->readLine(), "closed");
        EXPECT_EQ(peer->wait(), 0);
        adapter->close();
        ::testing::internal::GetCapturedStdout();
    }
}

// The test plays the server by hand through a bare segment, which makes the single blocks visible
// that a real server would join into a stream.
TEST(IpcSerialExchange, FrameLongerThanTheQueueIsTakenWholeAndSentAsBlocks)
{
    Channel channel;
    TestSegment server(channel.name(), {});
    auto adapter = makeAdapter(channel.name(), false, 1);
    ASSERT_TRUE(adapter->open()) << errorText(*adapter);

    const auto frame = pattern(1500, 3);
    ASSERT_TRUE(adapter->send(frame));

    std::vector<std::uint64_t> blocks;
    std::vector<char> arrived;
    ASSERT_TRUE(eventually([&] {
        // The client takes a counter that stands still for a dead server, so it has to move for as
        // long as the transfer runs.
        server.bumpCounter();
        // A non-zero flag means a block is ready. Length and bytes are copied out before the flag
        // is cleared, because clearing it hands the mailbox back to the client, which may
        // overwrite it at once.
        if (server.serverRead->full.load() != 0)
        {
            const auto length = server.serverRead->length;
            blocks.push_back(length);
            arrived.insert(arrived.end(), server.serverRead->data, server.serverRead->data + length);
            server.serverRead->full.store(0);
        }
        return arrived.size() >= frame.size();
    }));
    // 1500 bytes make two full blocks and a rest: 512 + 512 + 476.
    EXPECT_EQ(blocks, (std::vector<std::uint64_t>{512, 512, 476}));
    EXPECT_EQ(arrived, frame);
    adapter->close();
}

// Fills each buffer between the two processes, checks that nothing is overwritten or dropped, then
// lets the reader go and compares everything by count and checksum.
TEST(IpcSerialExchange, ReceiverWithoutRoomLeavesTheBlockAndTheSenderRefusesWholeFrames)
{
    Channel channel;
    auto adapter = makeAdapter(channel.name(), true, 1);
    ASSERT_TRUE(adapter->open()) << errorText(*adapter);
    Peer peer({"client", channel.name(), "1", "collect", "2560"});
    ASSERT_EQ(peer.readLine(), "open 1");

    // The client reads nothing yet: 1024 bytes fill its queue, 512 wait in its mailbox, 1024 in ours.
    std::vector<char> sent;
    // Five frames of 512 bytes are 2560, exactly what the buffers take together: 1024 + 512 +
    // 1024. The peer was told to collect the same number.
    for (int frame = 0; frame < 5; ++frame)
    {
        const auto bytes = pattern(512, 100 + frame);
        bool accepted = false;
        for (int attempt = 0; attempt < 20 && !accepted; ++attempt)
            accepted = adapter->send(bytes); // a refusal queues nothing, so trying again is safe
        ASSERT_TRUE(accepted) << "frame " << frame;
        sent.insert(sent.end(), bytes.begin(), bytes.end());
    }
    SegmentView view(channel.name());
    ASSERT_TRUE(eventually([&] { return view.clientRead->full.load() != 0; }));
    // At a poll period of 1 ms the client gets many chances in this time to take the block too
    // early.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_NE(view.clientRead->full.load(), 0) << "the block must wait for room";
    EXPECT_EQ(view.clientRead->length, 512u);

    const auto before = Clock::now();
    // Even three bytes have no room now. Had they been queued in spite of the refusal, the peer's
    // final 300 ms read would pick them up, and both its count and its checksum would differ.
    EXPECT_FALSE(adapter->send(std::vector<char>(3, 'R')));
    EXPECT_GE(msSince(before), 900) << "send waits for room before refusing";

    peer.writeLine("go");
    EXPECT_EQ(peer.readLine(), "received 2560 " + std::to_string(checksum(sent)));
    peer.closeInput();
    EXPECT_EQ(peer.readLine(), "closed");
    EXPECT_EQ(peer.wait(), 0);
}

// Before open both directions refuse, even though the buffer already holds a byte. After open, a
// count of 0 reports on the caller's buffer and not on the line: true with 'x' in it, false once
// it is cleared.
TEST(IpcSerialExchange, SendAndReceiveNeedAnOpenAdapter)
{
    Channel channel;
    auto adapter = makeAdapter(channel.name(), true, 1);
    std::vector<char> data{'x'};
    EXPECT_FALSE(adapter->send(data));
    EXPECT_FALSE(adapter->getReceived(data, 1, 0));
    ASSERT_TRUE(adapter->open());
    EXPECT_TRUE(adapter->getReceived(data, 0, 0)) << "count 0 answers whether data holds bytes";
    data.clear();
    EXPECT_FALSE(adapter->getReceived(data, 0, 0));
    // No client has joined, so this waits out its 20 ms and fails.
    EXPECT_FALSE(adapter->getReceived(data, 4, 20));
    EXPECT_EQ(adapter->numReceivedCharsAvailable(), 0u);
}
