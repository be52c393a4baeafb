// A peer that writes garbage into the segment never brings the adapters down.
#include "IpcSerialFixture.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace ipc_serial_test;

// Both adapters keep sending and receiving while a third process overwrites flags, lengths and
// counter under them. What arrives meanwhile is not checked; the adapters have to survive it and
// work again after a reopen.
TEST(IpcSerialHostile, RandomFlagsLengthsAndCountersForASecond)
{
    Channel channel;
    auto server = makeAdapter(channel.name(), true, 1);
    ASSERT_TRUE(server->open()) << errorText(*server);
    auto client = makeAdapter(channel.name(), false, 1);
    ASSERT_TRUE(client->open()) << errorText(*client);

    ::testing::internal::CaptureStdout(); // the client may well decide its server has gone
    std::atomic<bool> stop{false};
    std::vector<std::thread> users;
    for (auto* adapter : {server.get(), client.get()})
    {
        // The raw pointers stay valid because the threads are joined before either adapter goes
        // out of scope.
        users.emplace_back([adapter, &stop] {
            const auto bytes = pattern(300, 1);
            while (!stop)
            {
                // Refusals are expected here, so the result is ignored.
                adapter->send(bytes);
                std::vector<char> data;
                adapter->getReceived(data, 600, 2);
            }
        });
    }
    Peer hostile({"hostile", channel.name(), "1000"});
    EXPECT_EQ(hostile.readLine(), "open 1");
    EXPECT_EQ(hostile.readLine(), "done");
    EXPECT_EQ(hostile.wait(), 0);
    // The threads must end before the captured output is released and the adapters are closed.
    stop = true;
    for (auto& user : users)
        user.join();
    ::testing::internal::GetCapturedStdout();

    // Both still answer and close cleanly.
    std::vector<char> data;
    client->getReceived(data, 1, 0);
    server->getReceived(data, 1, 0);
    client->close();
    server->close();
    // The server opens first again, as the client needs its channel. One byte passing through
    // shows that nothing of the garbage is left in the queues.
    ASSERT_TRUE(server->open()) << errorText(*server);
    ASSERT_TRUE(client->open()) << errorText(*client);
    ASSERT_TRUE(client->send({'k'}));
    EXPECT_EQ(receive(*server, 1), std::vector<char>{'k'});
}
