#pragma once

#include "GdbFakeServer.h"
#include "comm/adapters/SerialAdapterFactory.h"
#include "tvx-gdb/GdbInstructions.h"
#include "tvx-gdb/GdbsPacketAdapter.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>

namespace gdb_client_test
{

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Patience for events that must come: generous for a loaded machine.
inline constexpr auto kPatience = 20s;

// One completion of the adapter: its code and unit.
struct Completion
{
    boost::system::error_code code;
    boost::shared_ptr<PacketDataUnit> unit;
    bool came = false;
};

// One connection as the session builds it (socket serial adapter, bridge, framing adapter, requests), on an
// io_context run by a thread of its own.
class Connection
{
public:
    explicit Connection(const std::string& address, GdbsPacketAdapter::Limits limits = {})
        : mWork(mIo.get_executor()), mThread([this] { mIo.run(); })
    {
        port = SerialAdapterFactory::getInstance(SerialAdapter::SocketSerial, address);
        port->setParameter("reconnect", "0");
        opened = port->open();
        auto bridge = boost::make_shared<SerialBridge>(mIo);
        bridge->setAdapter(port);
        adapter = boost::make_shared<GdbsPacketAdapter>(bridge, limits);
        instructions = boost::make_shared<GdbInstructions>(adapter);
    }

    ~Connection()
    {
        adapter->cancel();
        mWork.reset();
        mThread.join();
        // The bridge belongs to the io_context, which goes after it.
        instructions.reset();
        adapter.reset();
    }

    // Starts a put; the future completes with the confirmation.
    std::future<Completion> startPut(const boost::shared_ptr<PacketDataUnit>& unit)
    {
        auto slot = std::make_shared<std::promise<Completion>>();
        adapter->asyncPutRequest(unit, [slot](const boost::system::error_code& code,
                                              boost::shared_ptr<PacketDataUnit> answer)
                                 { slot->set_value({code, answer, true}); });
        return slot->get_future();
    }

    std::future<Completion> startGet(unsigned int timeoutMs)
    {
        auto slot = std::make_shared<std::promise<Completion>>();
        adapter->asyncGetIndication(timeoutMs, [slot](const boost::system::error_code& code,
                                                      boost::shared_ptr<PacketDataUnit> answer)
                                    { slot->set_value({code, answer, true}); });
        return slot->get_future();
    }

    static Completion await(std::future<Completion>& pending)
    {
        if (pending.wait_for(kPatience) != std::future_status::ready)
            return {};
        return pending.get();
    }

    Completion put(const std::string& payload)
    {
        auto pending = startPut(PacketDataUnit::getSharedInstance(PacketDataUnit::Request, payload, 0, 0));
        return await(pending);
    }

    Completion parameter(const std::string& json)
    {
        auto pending =
            startPut(PacketDataUnit::getSharedInstance(PacketDataUnit::ChangeParameterRequest, json, 15, 0));
        return await(pending);
    }

    Completion get(unsigned int timeoutMs)
    {
        auto pending = startGet(timeoutMs);
        return await(pending);
    }

    boost::shared_ptr<SerialAdapter> port;
    bool opened = false;
    boost::shared_ptr<GdbsPacketAdapter> adapter;
    boost::shared_ptr<GdbInstructions> instructions;

private:
    boost::asio::io_context mIo;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> mWork;
    std::thread mThread;
};

inline std::string dataOf(const Completion& completion)
{
    return completion.unit ? completion.unit->getDataAsString() : "<no unit>";
}

// Waits, with generous patience, until the condition holds.
template <typename Condition> bool eventually(Condition condition)
{
    const auto deadline = Clock::now() + kPatience;
    while (!condition())
    {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Limits small enough that a reply passes them quickly.
inline const GdbsPacketAdapter::Limits kSmallLimits{16 * 1024, 8 * 1024};

inline const std::string kNoAckOn = "{\"param\":\"noackmode\", \"enabled\":true}";
inline const std::string kNoAckOff = "{\"param\":\"noackmode\", \"enabled\":false}";

} // namespace gdb_client_test
