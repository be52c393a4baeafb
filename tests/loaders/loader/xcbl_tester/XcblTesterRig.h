#pragma once

#include "comm/net/NoNetAdapter.h"
#include "comm/support/ScriptedPacketAdapter.h"
#include "loaders/loader/xbl_loader/XblLoaderFixture.h"
#include "loaders/loader/xcbl_tester/XcblTester.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

// The UDS target simulator on the real pass-through network layer over a scripted packet adapter. The test
// plays the UDS loader: it completes the simulator's waits with request units, confirms its answers and
// turns the io_context.
namespace xcbltester {

using Bytes = std::vector<unsigned char>;
using E = LoaderEvent;

struct Report
{
    int state;
    double progress;
    int type;
    std::string data;

    bool operator==(const Report&) const = default;
};

inline Report report(int state, const boost::shared_ptr<LoaderEvent>& event)
{
    return {state, 0.0, event->type, event->data};
}

inline std::ostream& operator<<(std::ostream& out, const Report& r)
{
    return out << "{" << r.state << ", " << r.progress << ", " << r.type << ", " << r.data << "}";
}

// The key of the unlocking tests, its DefaultTargetAccess parameters and the module's answer to a seed,
// computed apart from the plug-in.
using xbltest::accessJson;
using xbltest::xteaResponse;

inline Bytes seed()
{
    return Bytes(XcblDevice::kSeed.begin(), XcblDevice::kSeed.end());
}

class TesterRig
{
public:
    TesterRig()
    {
        auto scripted = boost::make_shared<ScriptedPacketAdapter>(io, false);
        packets = scripted.get();
        std::unique_ptr<NetAdapter> net = std::make_unique<NoNetAdapter>(std::move(scripted));
        tester->setAdapter(net);
    }

    ~TesterRig()
    {
        tester->cancel();
        settle();
    }

    // Sets chip, settings and global ("global" members given as `global`).
    void configure(const std::string& global = "", const std::string& settings = R"("baudrate":[500000])")
    {
        ASSERT_TRUE(tester->setParameter("chip", R"({"chip":{"architecture":{"type":"c28x","data_width_bytes":2}}})"))
            << tester->getMessage();
        ASSERT_TRUE(tester->setParameter("settings", R"({"settings":{)" + settings + "}}")) << tester->getMessage();
        ASSERT_TRUE(tester->setParameter("global", R"({"global":{)" + global + "}}")) << tester->getMessage();
    }

    // Starts and confirms the configuration requests, so the simulator waits for its first request.
    void start()
    {
        startOnly();
        while (packets->pendingRequests() > 0)
        {
            const auto unit = packets->requests().back();
            packets->confirm({}, PacketDataUnit::getSharedInstance(PacketDataUnit::Confirmation, PacketDataUnit::Ok,
                                                                   unit->mTA, unit->mSA));
            settle();
        }
        EXPECT_TRUE(waiting());
    }

    void startOnly()
    {
        tester->start([this](Loader::LoaderState state, double progress, boost::shared_ptr<LoaderEvent> event) {
            reports.push_back({int(state), progress, event->type, event->data});
        });
        settle();
    }

    void settle()
    {
        for (int turn = 0; turn < 1000; ++turn)
        {
            io.restart();
            if (io.poll() == 0)
                return;
        }
        ADD_FAILURE() << "the simulator never came to rest";
    }

    bool waiting() const { return packets->pendingIndications() > 0; }

    // Hands the simulator one request; every answer it puts before it waits again (each confirmed), or
    // none.
    std::vector<Bytes> exchange(const Bytes& request)
    {
        EXPECT_TRUE(waiting()) << "no wait to complete";
        std::size_t seen = packets->requests().size();
        packets->indicate({}, PacketDataUnit::getSharedInstance(PacketDataUnit::Indication, request, 0, 1));
        settle();
        std::vector<Bytes> answers;
        while (packets->pendingRequests() > 0)
        {
            EXPECT_EQ(packets->pendingRequests(), 1u) << "one answer at a time";
            const auto unit = packets->requests().at(seen++);
            EXPECT_EQ(unit->mType, PacketDataUnit::Request);
            EXPECT_EQ(unit->mTA, 1u);
            EXPECT_EQ(unit->mSA, 0u);
            answers.push_back(unit->mData);
            packets->confirm({}, PacketDataUnit::getSharedInstance(PacketDataUnit::Confirmation, PacketDataUnit::Ok,
                                                                   unit->mTA, unit->mSA));
            settle();
        }
        return answers;
    }

    // The single answer to `request`; empty when there was none.
    Bytes answer(const Bytes& request)
    {
        const auto answers = exchange(request);
        EXPECT_LE(answers.size(), 1u);
        return answers.empty() ? Bytes{} : answers.front();
    }

    // Programming session and unlock with `key` (the right one when empty).
    void unlock(Bytes key = {})
    {
        ASSERT_EQ(answer({0x10, 0x02}), (Bytes{0x50, 0x02, 0x00, 0x19, 0x0B, 0xB8}));
        ASSERT_EQ(answer({0x27, 0x01}).size(), 10u);
        if (key.empty())
            key = xteaResponse(seed());
        Bytes request{0x27, 0x02};
        request.insert(request.end(), key.begin(), key.end());
        ASSERT_EQ(answer(request), (Bytes{0x67, 0x02}));
    }

    boost::asio::io_context io;
    ScriptedPacketAdapter* packets = nullptr; // owned by the network layer
    std::unique_ptr<XcblTester> tester = std::make_unique<XcblTester>();
    std::vector<Report> reports;
};

} // namespace xcbltester
