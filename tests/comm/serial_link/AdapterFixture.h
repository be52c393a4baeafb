/*
 * Gives packet adapter tests a complete running stack, along with helpers that build byte vectors
 * and packets and play the device on a pty. A test starts an operation from its own thread, the
 * handler is expected on the owner thread, and a probe carries the outcome back through a shared
 * future. The fixture keeps a copy of every probe it hands out, so that tear-down can check the
 * call counts once the owner thread has ended. Calls that must run on the owner thread are posted
 * there and waited for.
 */
#pragma once

#include "comm/packet/PacketAdapter.h"
#include "comm/serial_bridge/SerialBridge.h"
#include "comm/serial_bridge/support/PtySerialPort.h"
#include "comm/serial_bridge/support/ScriptedSerialPort.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace linktest
{
using Packet = boost::shared_ptr<PacketDataUnit>;

// A default-constructed error code means success. Being const at namespace scope, these have
// internal linkage, so the header can be included in several sources.
const boost::system::error_code kSuccess;
const boost::system::error_code kTryAgain = boost::asio::error::try_again;
const boost::system::error_code kFault = boost::asio::error::fault;
const boost::system::error_code kMessageSize = boost::asio::error::message_size;
const boost::system::error_code kTimedOut = boost::asio::error::timed_out;
const boost::system::error_code kAborted = boost::asio::error::operation_aborted;

// Takes ints so that values such as 0xFF can stand in a braced list without a narrowing error; the
// cast keeps the low eight bits.
inline std::vector<char> bytes(std::initializer_list<int> values)
{
    std::vector<char> out;
    for (int value : values)
        out.push_back(static_cast<char>(value));
    return out;
}

inline std::vector<unsigned char> ubytes(std::initializer_list<int> values)
{
    std::vector<unsigned char> out;
    for (int value : values)
        out.push_back(static_cast<unsigned char>(value));
    return out;
}

inline std::vector<char> asChars(const std::vector<unsigned char>& data)
{
    return std::vector<char>(data.begin(), data.end());
}

inline Packet request(std::vector<unsigned char> payload, unsigned char ta = 5, unsigned char sa = 7)
{
    return PacketDataUnit::getSharedInstance(PacketDataUnit::Request, std::move(payload), ta, sa);
}

inline Packet parameter(const std::string& json, unsigned char ta = 3, unsigned char sa = 4)
{
    return PacketDataUnit::getSharedInstance(PacketDataUnit::ChangeParameterRequest, json, ta, sa);
}

// What one operation completed with, and on which thread.
struct Outcome
{
    boost::system::error_code code;
    Packet unit;
    std::thread::id thread;
};

// Counts the calls of one operation's handler and hands over the first.
class Probe
{
public:
    Probe() : mState(std::make_shared<State>()) {}

    PacketHandler handler() const
    {
        // The handler holds its own share of the state, so a completion that comes after the probe
        // has gone still finds it alive.
        auto state = mState;
        return [state](const boost::system::error_code& code, Packet unit)
        {
            // fetch_add returns the count before the call, so only the first caller sees 0 and
            // sets the promise. Later calls are just counted, since setting a promise twice
            // throws.
            if (state->calls.fetch_add(1) == 0)
                state->promise.set_value({code, std::move(unit), std::this_thread::get_id()});
        };
    }

    // The first completion; a generous limit turns a hang into a failure.
    Outcome await(std::chrono::seconds limit = std::chrono::seconds(15)) const
    {
        if (mState->future.wait_for(limit) != std::future_status::ready)
        {
            ADD_FAILURE() << "the operation never completed";
            // The empty thread id makes `checked` report a failure as well.
            return {boost::asio::error::would_block, Packet(), {}};
        }
        // A shared future can be read again, so await may be called more than once and gives the
        // same outcome.
        return mState->future.get();
    }

    bool isPending() const { return mState->future.wait_for(std::chrono::seconds(0)) != std::future_status::ready; }
    int calls() const { return mState->calls.load(); }

private:
    struct State
    {
        std::atomic<int> calls{0};
        std::promise<Outcome> promise;
        // Must stay below `promise`, from which it is initialised.
        std::shared_future<Outcome> future{promise.get_future().share()};
    };
    std::shared_ptr<State> mState;
};

// A packet adapter on a bridge whose owner io_context a thread of its own runs, as the engine's loader thread
// does. Every handler must run on that thread, exactly once. Tear-down cancels the adapter, lets the
// io_context run dry and only then destroys the stack.
template <typename Adapter> class AdapterFixture : public ::testing::Test
{
public:
    AdapterFixture()
        : ownerWork(owner.get_executor()), ownerThread([this] { owner.run(); }),
          bridge(boost::make_shared<SerialBridge>(owner)), adapter(boost::make_shared<Adapter>(bridge))
    {
        attach(port);
    }

    ~AdapterFixture() override
    {
        // Operations still pending must complete now, because every probe is expected to have been
        // called once.
        adapter->cancel();
        ownerWork.reset();
        // No handler can run on the owner thread after the join, so the counts read below are
        // final.
        ownerThread.join();
        for (const Probe& probe : probes)
            EXPECT_EQ(probe.calls(), 1) << "a handler was not called exactly once";
        adapter.reset();
        bridge.reset();
    }

    // Attaches a port; from the owner thread, where the bridge belongs.
    void attach(boost::shared_ptr<SerialAdapter> newPort)
    {
        std::promise<void> done;
        // The lambda refers to locals of this function, which the wait below keeps alive. Calling
        // attach on the owner thread would block for good, as that thread would wait for its own
        // queue.
        boost::asio::post(owner, [&] { bridge->setAdapter(std::move(newPort)), done.set_value(); });
        done.get_future().wait();
    }

    void setLogLevel(int level)
    {
        adapter->setLogHandler(
            [this](std::string line)
            {
                // Lines may be logged on one thread while the test reads them on another.
                std::lock_guard<std::mutex> lock(logMutex);
                logLines.push_back(std::move(line));
            },
            level);
    }

    std::vector<std::string> log() const
    {
        std::lock_guard<std::mutex> lock(logMutex);
        return logLines;
    }

    bool logged(const std::string& line) const
    {
        // Searches a copy; log() takes and releases the mutex itself, so it must not be held here.
        const std::vector<std::string> lines = log();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    std::size_t countLogged(const std::string& line) const
    {
        const std::vector<std::string> lines = log();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }

    Probe put(const Packet& unit)
    {
        Probe probe;
        // Stored before the operation starts, so tear-down checks it even if the test drops the
        // returned probe. Copies share one state.
        probes.push_back(probe);
        adapter->asyncPutRequest(unit, probe.handler());
        return probe;
    }

    Outcome putAndWait(const Packet& unit) { return checked(put(unit).await()); }

    Probe indication(unsigned int timeoutMs)
    {
        Probe probe;
        probes.push_back(probe);
        adapter->asyncGetIndication(timeoutMs, probe.handler());
        return probe;
    }

    Outcome indicationAndWait(unsigned int timeoutMs) { return checked(indication(timeoutMs).await()); }

    Outcome checked(const Outcome& outcome) const
    {
        // Holds only while the owner thread is joinable; after the join its id is empty.
        EXPECT_EQ(outcome.thread, ownerThread.get_id()) << "a handler ran off the owner thread";
        return outcome;
    }

    // Every byte written to the scripted port, in order.
    std::vector<char> written() const
    {
        std::vector<char> out;
        // Covers only the fixture's own scripted port, not another one passed to attach later.
        for (const auto& call : port->sendCalls())
            out.insert(out.end(), call.data.begin(), call.data.end());
        return out;
    }

    // Runs `check` on the owner thread after everything posted before it.
    template <typename Check> auto onOwner(Check check)
    {
        // The promise takes its type from what `check` returns, so `check` must return a value. As
        // with attach, a call from the owner thread itself would never return.
        std::promise<decltype(check())> done;
        boost::asio::post(owner, [&] { done.set_value(check()); });
        return done.get_future().get();
    }

    // Members are initialised in this order: the io_context before the guard and thread that use
    // it, and the bridge before the adapter built on it.
    boost::asio::io_context owner;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> ownerWork;
    std::thread ownerThread;
    boost::shared_ptr<ScriptedSerialPort> port = boost::make_shared<ScriptedSerialPort>("scripted-serial");
    boost::shared_ptr<SerialBridge> bridge;
    boost::shared_ptr<Adapter> adapter;
    std::vector<Probe> probes;
    mutable std::mutex logMutex;
    std::vector<std::string> logLines;
};

// The device's end of a pty pair, read and written by a device thread with a generous limit, so that a
// broken adapter fails the test instead of hanging it.
inline bool deviceRead(int fd, std::vector<char>& out, std::size_t count,
                       std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    // The limit covers all `count` bytes together, not each one.
    const auto end = std::chrono::steady_clock::now() + limit;
    out.clear();
    while (out.size() < count)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd entry{fd, POLLIN, 0};
        // A time-out or an interrupted poll goes back to the top, where the time left decides
        // whether to go on.
        if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0)
            continue;
        // Reads one byte at a time, so nothing beyond `count` is taken from the descriptor and the
        // next deviceRead starts exactly there.
        char byte = 0;
        if (::read(fd, &byte, 1) == 1)
            out.push_back(byte);
    }
    return true;
}

inline bool deviceWrite(int fd, const std::vector<char>& data)
{
    return writeAllToFd(fd, data.data(), data.size());
}
} // namespace linktest
