#pragma once

#include "comm/serial_bridge/SerialBridge.h"
#include "comm/serial_bridge/support/ScriptedSerialPort.h"

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <initializer_list>
#include <memory>
#include <thread>
#include <vector>

inline const boost::system::error_code kAborted = boost::asio::error::operation_aborted;
inline const boost::system::error_code kTimedOut = boost::asio::error::timed_out;

inline std::vector<char> bytes(std::initializer_list<int> values)
{
    std::vector<char> out;
    for (int value : values)
        out.push_back(static_cast<char>(value));
    return out;
}

inline SerialDeadline deadlineIn(std::chrono::microseconds after)
{
    return boost::chrono::steady_clock::now() + boost::chrono::microseconds(after.count());
}

// The threads of this process, as the kernel lists them.
inline std::size_t processThreadCount()
{
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    {
        (void)entry;
        ++count;
    }
    return count;
}

// Waits until the kernel has reaped threads that were joined a moment ago; true once the count is `expected`.
inline bool threadCountSettlesAt(std::size_t expected)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (processThreadCount() != expected)
    {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// What one operation completed with, and where.
struct Completion
{
    boost::system::error_code code;
    std::vector<char> data;
    std::thread::id thread;
};

// Handlers that fulfil a promise; copyable, as packet adapters' handlers are.
struct ReadRecorder
{
    std::shared_ptr<std::promise<Completion>> promise;
    void operator()(const boost::system::error_code& code, std::vector<char> data) const
    {
        promise->set_value({code, std::move(data), std::this_thread::get_id()});
    }
};

struct WriteRecorder
{
    std::shared_ptr<std::promise<Completion>> promise;
    void operator()(const boost::system::error_code& code) const
    {
        promise->set_value({code, {}, std::this_thread::get_id()});
    }
};

// A bridge on an owner io_context that a thread of its own runs, as the engine's loader thread does, over a
// scripted port. The test thread starts the operations; every completion must arrive on the owner thread.
class BridgeFixture : public ::testing::Test
{
public:
    BridgeFixture()
        : ownerWork(owner.get_executor()), ownerThread([this] { owner.run(); }),
          port(boost::make_shared<ScriptedSerialPort>()), bridge(std::make_unique<SerialBridge>(owner))
    {
        bridge->setAdapter(port);
    }

    ~BridgeFixture() override
    {
        bridge.reset();
        ownerWork.reset();
        ownerThread.join();
    }

    std::future<Completion> read(unsigned long count, SerialDeadline deadline = kNoSerialDeadline)
    {
        auto promise = std::make_shared<std::promise<Completion>>();
        bridge->asyncRead(count, deadline, ReadRecorder{promise});
        return promise->get_future();
    }

    std::future<Completion> readUntil(char delimiter, SerialDeadline deadline = kNoSerialDeadline)
    {
        auto promise = std::make_shared<std::promise<Completion>>();
        bridge->asyncReadUntilDelimiter(delimiter, deadline, ReadRecorder{promise});
        return promise->get_future();
    }

    std::future<Completion> readUntilAtMost(char delimiter, unsigned long limit,
                                            SerialDeadline deadline = kNoSerialDeadline)
    {
        auto promise = std::make_shared<std::promise<Completion>>();
        bridge->asyncReadUntilDelimiter(delimiter, limit, deadline, ReadRecorder{promise});
        return promise->get_future();
    }

    std::future<Completion> collect(unsigned long count, SerialDeadline deadline = kNoSerialDeadline)
    {
        auto promise = std::make_shared<std::promise<Completion>>();
        bridge->asyncCollect(count, deadline, ReadRecorder{promise});
        return promise->get_future();
    }

    std::future<Completion> write(const std::vector<char>& data)
    {
        auto promise = std::make_shared<std::promise<Completion>>();
        bridge->asyncWrite(data, WriteRecorder{promise});
        return promise->get_future();
    }

    // The completion, which must come on the owner thread; a generous limit turns a hang into a failure.
    Completion await(std::future<Completion>& future)
    {
        if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        {
            ADD_FAILURE() << "the operation never completed";
            return {boost::asio::error::would_block, {}, {}};
        }
        Completion completion = future.get();
        EXPECT_EQ(completion.thread, ownerThread.get_id()) << "a handler ran off the owner thread";
        return completion;
    }

    static bool isPending(std::future<Completion>& future)
    {
        return future.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    }

    boost::asio::io_context owner;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> ownerWork;
    std::thread ownerThread;
    boost::shared_ptr<ScriptedSerialPort> port;
    std::unique_ptr<SerialBridge> bridge;
};
