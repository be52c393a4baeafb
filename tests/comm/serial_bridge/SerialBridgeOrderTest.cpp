#include "BridgeFixture.h"

#include <boost/asio/post.hpp>

namespace
{
using SerialBridgeOrderTest = BridgeFixture;

TEST_F(SerialBridgeOrderTest, WritesReachThePortInTheOrderTheyWereStarted)
{
    constexpr int kWrites = 200;
    std::vector<std::future<Completion>> done;
    // Started from the owner thread in one turn, as a packet adapter starts them.
    std::promise<void> started;
    boost::asio::post(owner,
                      [&]
                      {
                          for (int i = 0; i < kWrites; ++i)
                              done.push_back(write(bytes({i & 0xFF, i >> 8})));
                          started.set_value();
                      });
    started.get_future().wait();
    for (auto& future : done)
        EXPECT_FALSE(await(future).code);
    const auto sends = port->sendCalls();
    ASSERT_EQ(sends.size(), static_cast<std::size_t>(kWrites));
    for (int i = 0; i < kWrites; ++i)
        ASSERT_EQ(sends[static_cast<std::size_t>(i)].data, bytes({i & 0xFF, i >> 8})) << "write " << i;
}

TEST_F(SerialBridgeOrderTest, AReadRunsBesideQueuedWrites)
{
    auto pending = read(1);
    ASSERT_TRUE(port->waitForReceiveCalls(1));
    std::vector<std::future<Completion>> done;
    for (int i = 0; i < 5; ++i)
        done.push_back(write(bytes({i})));
    for (auto& future : done)
        EXPECT_FALSE(await(future).code);
    EXPECT_TRUE(isPending(pending));
    port->deliver(bytes({'r'}));
    EXPECT_EQ(await(pending).data, bytes({'r'}));
}

// An owner io_context that runs only while operations are out: its run returns once the last handler has
// run, never before, each handler called once.
TEST(SerialBridgeOwnerWork, OwnerRunsExactlyUntilTheLastHandler)
{
    boost::asio::io_context owner;
    auto port = boost::make_shared<ScriptedSerialPort>();
    SerialBridge bridge(owner);
    bridge.setAdapter(port);
    port->deliver(bytes({1, 2, 3}));

    int handlers = 0;
    bridge.asyncWrite(bytes({9}), [&](const boost::system::error_code& code)
                      {
                          EXPECT_FALSE(code);
                          ++handlers;
                          bridge.asyncRead(3, kNoSerialDeadline,
                                           [&](const boost::system::error_code& readCode, std::vector<char> data)
                                           {
                                               EXPECT_FALSE(readCode);
                                               EXPECT_EQ(data, bytes({1, 2, 3}));
                                               ++handlers;
                                               bridge.asyncCollect(1, deadlineIn(std::chrono::milliseconds(5)),
                                                                   [&](const boost::system::error_code& c,
                                                                       std::vector<char>)
                                                                   {
                                                                       EXPECT_EQ(c, boost::asio::error::timed_out);
                                                                       ++handlers;
                                                                   });
                                           });
                      });
    for (int round = 0; round < 3 && handlers < 3; ++round)
    {
        owner.run();
        owner.restart();
    }
    EXPECT_EQ(handlers, 3) << "the owner ran dry while an operation was out";
    EXPECT_EQ(owner.run(), 0u);
}
} // namespace
