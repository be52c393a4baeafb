#pragma once

#include "comm/iso15765/Iso15765NetAdapter.h"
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

using Bytes = std::vector<unsigned char>;

// What one operation of the layer ended with; `calls` shows a handler called twice or never.
struct Outcome
{
    int calls = 0;
    boost::system::error_code code;
    boost::shared_ptr<NetDataUnit> unit;
};

// The loader's address and the device's, as the UDS loaders use them.
inline constexpr unsigned char kLocal = 0x0F;
inline constexpr unsigned char kPeer = 0x01;

// An Iso15765NetAdapter over a scripted packet adapter, on an io_context the test turns by hand.
class IsoFixture : public ::testing::Test
{
public:
    void make(std::size_t maxPacketSize = 8, int level = 3, int packetLevel = 0)
    {
        retire();
        auto scripted = boost::make_shared<ScriptedPacketAdapter>(io, true, maxPacketSize);
        packets = scripted.get();
        net = std::make_unique<Iso15765NetAdapter>(std::move(scripted));
        net->setLogHandler([this](std::string line) { logLines.push_back(line); }, level, packetLevel);
    }

    // The layer's steps hold its plain address: it is destroyed only after cancel and a run that returned.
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

    std::shared_ptr<Outcome> send(const Bytes& data, unsigned char ta = kPeer, unsigned char sa = kLocal)
    {
        return put(NetDataUnit::getSharedInstance(NetDataUnit::Request, data, ta, sa));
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

    // A frame from the peer (TA local, SA peer unless given).
    void feed(const Bytes& data, unsigned char ta = kLocal, unsigned char sa = kPeer)
    {
        ASSERT_TRUE(
            packets->indicate(success(), PacketDataUnit::getSharedInstance(PacketDataUnit::Indication, data, ta, sa)))
            << "the layer is not listening";
        settle();
    }

    // Confirms the oldest frame in flight as the CAN packet adapter does: a Confirmation with its addresses.
    void confirmFrame()
    {
        ASSERT_GT(packets->pendingRequests(), 0u);
        const auto& sent = lastFrame();
        ASSERT_TRUE(
            packets->confirm(success(), PacketDataUnit::getSharedInstance(PacketDataUnit::Confirmation,
                                                                          PacketDataUnit::Ok, sent->mTA, sent->mSA)));
        settle();
    }

    const boost::shared_ptr<PacketDataUnit>& lastFrame() const { return packets->requests().back(); }

    std::vector<Bytes> sentFrames() const
    {
        std::vector<Bytes> frames;
        for (const auto& request : packets->requests())
        {
            frames.push_back(request->mData);
        }
        return frames;
    }

    bool logged(const std::string& line) const
    {
        return std::find(logLines.begin(), logLines.end(), line) != logLines.end();
    }

    static Bytes pattern(std::size_t count, unsigned seed = 0)
    {
        Bytes data(count);
        for (std::size_t i = 0; i < count; ++i)
        {
            data[i] = static_cast<unsigned char>(i * 7 + seed * 13 + 3);
        }
        return data;
    }

    static Bytes concat(Bytes head, const Bytes& tail)
    {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    }

    static Bytes fill(std::size_t count) { return Bytes(count, 0xFF); }

    static const boost::system::error_code& success()
    {
        static const boost::system::error_code none;
        return none;
    }

    boost::asio::io_context io;
    ScriptedPacketAdapter* packets = nullptr; // owned by `net`
    std::unique_ptr<Iso15765NetAdapter> net;
    std::vector<std::string> logLines;
};

inline boost::system::error_code systemCode(int value)
{
    return boost::system::error_code(value, boost::system::system_category());
}

inline void expectConfirmation(const Outcome& outcome, NetDataUnit::NetDataUnitResult result, unsigned char ta,
                               unsigned char sa)
{
    ASSERT_EQ(outcome.calls, 1);
    EXPECT_FALSE(outcome.code) << outcome.code.message();
    ASSERT_TRUE(outcome.unit);
    EXPECT_EQ(outcome.unit->mType, NetDataUnit::Confirmation);
    EXPECT_EQ(outcome.unit->mResult, result);
    EXPECT_EQ(outcome.unit->mTA, ta);
    EXPECT_EQ(outcome.unit->mSA, sa);
    EXPECT_TRUE(outcome.unit->mData.empty());
}
