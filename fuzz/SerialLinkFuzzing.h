#pragma once
// Drives one serial packet adapter over the scripted port of the link tests: the adapter gets its parameter
// messages, then the fuzzed bytes arrive at once, followed by a read that reports the channel gone, and
// indication waits run until the bytes are used up. The harness thread turns the owner io_context itself.
//
// A run stays well inside libFuzzer's -timeout=10: at most kMaxWaits waits of kWaitMs each (a stream of
// bytes that each restart the wait for a packet start, such as Stellaris zeros, can use up every wait),
// and an operation that has not completed after kHangLimit aborts as a hang of its own.
#include "comm/packet/PacketAdapter.h"
#include "comm/serial_bridge/SerialBridge.h"
#include "comm/serial_bridge/support/ScriptedSerialPort.h"
#include "comm/units/PacketDataUnit.h"

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace fuzzlink {

// The scripted port, optionally posing as a TCP stream (for the MBAP framing).
class FuzzPort : public ScriptedSerialPort
{
public:
    explicit FuzzPort(bool socket) : mSocket(socket) {}
    SerialAdapterType getType() override { return mSocket ? SocketSerial : ScriptedSerialPort::getType(); }

private:
    bool mSocket;
};

struct Outcome
{
    int calls = 0;
    boost::system::error_code code;
    boost::shared_ptr<PacketDataUnit> unit;
};

inline constexpr int kMaxWaits = 64;
inline constexpr unsigned int kWaitMs = 50;
// Far above one wait (kWaitMs and a port slice), below libFuzzer's timeout.
inline constexpr std::chrono::seconds kHangLimit(5);

// Runs the owner io_context until `outcome` is reported; every handler must run exactly once. The caller
// holds work on `io` for the whole run, so only a hang ends the wait.
inline void runUntilReported(boost::asio::io_context& io, const Outcome& outcome)
{
    const auto limit = std::chrono::steady_clock::now() + kHangLimit;
    while (outcome.calls == 0)
    {
        io.run_one_for(std::chrono::milliseconds(100));
        if (std::chrono::steady_clock::now() > limit)
            abort(); // an operation that never completes
    }
}

template <typename Adapter> class LinkRun
{
public:
    // `adapterArguments` follow the bridge in the adapter's constructor.
    template <typename... Arguments>
    explicit LinkRun(bool socketPort, Arguments... adapterArguments)
        : mOwnerWork(mIo.get_executor()), mBridge(boost::make_shared<SerialBridge>(mIo)),
          mPort(boost::make_shared<FuzzPort>(socketPort))
    {
        mBridge->setAdapter(mPort);
        mAdapter = boost::make_shared<Adapter>(mBridge, adapterArguments...);
    }

    ~LinkRun()
    {
        mAdapter->cancel();
        mOwnerWork.reset();
        mIo.run_for(kHangLimit);
        if (!mIo.stopped())
            abort(); // an operation still pending after the cancel
        mAdapter.reset();
        mBridge.reset();
    }

    // Applies one parameter message; the adapter may refuse it.
    void parameter(const std::string& json)
    {
        put(PacketDataUnit::getSharedInstance(PacketDataUnit::ChangeParameterRequest, json, 0, 0));
    }

    Outcome put(const boost::shared_ptr<PacketDataUnit>& unit)
    {
        auto outcome = std::make_shared<Outcome>();
        boost::asio::post(mIo, [this, unit, outcome] { mAdapter->asyncPutRequest(unit, recorder(outcome)); });
        runUntilReported(mIo, *outcome);
        return *outcome;
    }

    // Delivers `bytes` and waits for indications until they are used up; checks what each one hands over.
    void receive(const uint8_t* data, size_t size)
    {
        mPort->deliver(std::vector<char>(data, data + size));
        mPort->deliverEmptyRead();
        for (int wait = 0; wait < kMaxWaits; ++wait)
        {
            auto outcome = std::make_shared<Outcome>();
            boost::asio::post(mIo, [this, outcome] { mAdapter->asyncGetIndication(kWaitMs, recorder(outcome)); });
            runUntilReported(mIo, *outcome);
            if (!outcome->code)
            {
                if (!outcome->unit)
                    abort(); // success without a unit
            }
            else if (outcome->code == boost::asio::error::connection_reset || mPort->waitingBytes() == 0)
                break;
        }
    }

private:
    static PacketHandler recorder(const std::shared_ptr<Outcome>& outcome)
    {
        return [outcome](const boost::system::error_code& code, boost::shared_ptr<PacketDataUnit> unit) {
            if (++outcome->calls > 1)
                abort(); // a handler called twice
            outcome->code = code;
            outcome->unit = std::move(unit);
        };
    }

    boost::asio::io_context mIo;
    // Held from the first operation to the cancel. Dropped between waits, it would let the context run out
    // of work while a bridge worker still holds some: that worker's release then stops the context after
    // the next wait has begun, and run_one_for returns at once until the hang limit.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> mOwnerWork;
    boost::shared_ptr<SerialBridge> mBridge;
    boost::shared_ptr<FuzzPort> mPort;
    boost::shared_ptr<Adapter> mAdapter;
};

} // namespace fuzzlink
