#include "BridgeFixture.h"

#include "comm/bridge/OwnerSteps.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <string>
#include <thread>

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
// The steps that a step of the owner posts run after it, in the order they were posted, within the one
// handler of the loop that ran it.
TEST(OwnerSteps, StepsPostedByAStepRunInOrderInTheSameTurn)
{
    boost::asio::io_context owner;
    std::vector<std::string> order;
    postOwnerStep(owner,
                  [&]
                  {
                      order.push_back("a");
                      postOwnerStep(owner,
                                    [&]
                                    {
                                        order.push_back("b");
                                        postOwnerStep(owner, [&] { order.push_back("d"); });
                                    });
                      postOwnerStep(owner, [&] { order.push_back("c"); });
                  });
    EXPECT_EQ(owner.run_one(), 1u);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(owner.run(), 0u);
}

// Completions that other threads post reach an owner waiting in its loop, in order and on its thread, and the
// loop runs dry once the last has run: the owner's watch for them keeps it running no longer.
TEST(OwnerSteps, CompletionsFromAnotherThreadWakeTheOwnerWithoutHoldingIt)
{
    constexpr int kCompletions = 200;
    boost::asio::io_context owner;
    // A first run leaves the owner watching for completions.
    postOwnerStep(owner, [] {});
    EXPECT_EQ(owner.run(), 1u);
    owner.restart();

    auto work = boost::asio::make_work_guard(owner);
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::thread runner([&] { owner.run(); });
    const std::thread::id ownerThread = runner.get_id();
    std::thread worker(
        [&, work = std::move(work)]() mutable
        {
            for (int i = 0; i < kCompletions; ++i)
            {
                auto held = boost::asio::make_work_guard(owner);
                postOwnerCompletion(owner,
                                    [&, i, held = std::move(held)]() mutable
                                    {
                                        order.push_back(i);
                                        threads.push_back(std::this_thread::get_id());
                                        held.reset();
                                    });
                std::this_thread::yield();
            }
            work.reset();
        });
    worker.join();
    runner.join();
    ASSERT_EQ(order.size(), static_cast<std::size_t>(kCompletions));
    for (int i = 0; i < kCompletions; ++i)
        EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    for (const std::thread::id id : threads)
        EXPECT_EQ(id, ownerThread);
}
} // namespace
