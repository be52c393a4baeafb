#pragma once

#include "comm/net/NoNetAdapter.h"
#include "comm/support/ScriptedPacketAdapter.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

// What one operation of the layer ended with; `calls` shows a handler called twice or never.
struct Outcome
{
    int calls = 0;
    boost::system::error_code code;
    boost::shared_ptr<NetDataUnit> unit;
};

// A NoNetAdapter over a scripted packet adapter, on an io_context the test turns by hand.
class NoNetFixture : public ::testing::Test
{
public:
    using Bytes = std::vector<unsigned char>;

    void make(bool fullDuplex, std::size_t maxPacketSize = 2048, int level = 1, int packetLevel = 0)
    {
        retire();
        auto scripted = boost::make_shared<ScriptedPacketAdapter>(io, fullDuplex, maxPacketSize);
        packets = scripted.get();
        net = std::make_unique<NoNetAdapter>(std::move(scripted));
        net->setLogHandler([this](std::string line) { logLines.push_back(line); }, level, packetLevel);
    }

    // The layer's steps hold its plain address: it is destroyed only after cancel and a run that returned,
    // as the engine does.
    void retire()
    {
        if (net)
        {
            net->cancel();
            EXPECT_TRUE(runDry());
            net.reset();
            packets = nullptr;
        }
    }

    void TearDown() override { retire(); }

    std::shared_ptr<Outcome> put(const boost::shared_ptr<NetDataUnit>& request)
    {
        auto outcome = std::make_shared<Outcome>();
        net->asyncPutRequest(request, recorder(outcome));
        return outcome;
    }

    std::shared_ptr<Outcome> wait(unsigned int timeoutMs)
    {
        auto outcome = std::make_shared<Outcome>();
        net->asyncGetIndication(timeoutMs, recorder(outcome));
        return outcome;
    }

    static NetHandler recorder(const std::shared_ptr<Outcome>& outcome)
    {
        return [outcome](const boost::system::error_code& code, boost::shared_ptr<NetDataUnit> unit)
        {
            ++outcome->calls;
            outcome->code = code;
            outcome->unit = unit;
        };
    }

    // Runs every step that is ready now, without waiting for timers.
    void settle()
    {
        io.restart();
        io.poll();
    }

    // Runs steps, timers included, until `done` holds; false when the io_context ran dry first.
    bool runUntil(const std::function<bool()>& done)
    {
        io.restart();
        while (!done())
        {
            if (io.run_one_for(std::chrono::seconds(30)) == 0)
            {
                return done();
            }
        }
        return true;
    }

    // Runs until the io_context has no work left; false when it was still busy after a generous bound.
    bool runDry()
    {
        io.restart();
        io.run_for(std::chrono::seconds(30));
        return io.stopped();
    }

    bool logged(const std::string& line) const
    {
        return std::find(logLines.begin(), logLines.end(), line) != logLines.end();
    }

    static boost::shared_ptr<NetDataUnit> request(unsigned char ta, unsigned char sa, Bytes data = {1, 2, 3})
    {
        return NetDataUnit::getSharedInstance(NetDataUnit::Request, std::move(data), ta, sa);
    }

    static boost::shared_ptr<PacketDataUnit> packet(PacketDataUnit::PacketDataUnitType type, unsigned char ta,
                                                    unsigned char sa, Bytes data = {})
    {
        return PacketDataUnit::getSharedInstance(type, std::move(data), ta, sa);
    }

    static const boost::system::error_code& success()
    {
        static const boost::system::error_code none;
        return none;
    }

    boost::asio::io_context io;
    ScriptedPacketAdapter* packets = nullptr; // owned by `net`
    std::unique_ptr<NoNetAdapter> net;
    std::vector<std::string> logLines;
};

inline boost::system::error_code systemCode(int value)
{
    return boost::system::error_code(value, boost::system::system_category());
}
