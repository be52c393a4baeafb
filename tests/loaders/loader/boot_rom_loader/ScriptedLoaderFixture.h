#pragma once

#include "comm/net/NoNetAdapter.h"
#include "comm/support/ScriptedPacketAdapter.h"
#include "loaders/loader/Loader.h"

#include <boost/asio/error.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace boot_rom_test
{

using Bytes = std::vector<unsigned char>;
using Packet = boost::shared_ptr<PacketDataUnit>;

struct Report
{
    Loader::LoaderState state;
    double progress;
    int type;
    std::string data;
};

inline const boost::system::error_code kSuccess;
inline const boost::system::error_code kAborted = boost::asio::error::operation_aborted;
inline const boost::system::error_code kTimedOut = boost::asio::error::timed_out;
inline const boost::system::error_code kFault = boost::asio::error::fault;

inline std::string text(const Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// A loader on the real pass-through network layer over a scripted packet adapter, on an io_context the test
// turns by hand. The "device" is the test: it completes the pending operations.
template <typename LoaderClass, bool FullDuplexLink = false> class ScriptedLoaderFixture : public ::testing::Test
{
public:
    struct Destroy
    {
        void operator()(LoaderClass* loader) const { loader->destroy(); }
    };

    ScriptedLoaderFixture() { make(FullDuplexLink); }

    void make(bool fullDuplex)
    {
        auto scripted = boost::make_shared<ScriptedPacketAdapter>(io, fullDuplex);
        packets = scripted.get();
        std::unique_ptr<NetAdapter> net = std::make_unique<NoNetAdapter>(std::move(scripted));
        loader.reset(new LoaderClass());
        loader->setAdapter(net);
    }

    void TearDown() override
    {
        loader->cancel();
        io.restart();
        io.run_for(std::chrono::seconds(30));
        EXPECT_TRUE(io.stopped()) << "the loader kept its io_context busy after cancel";
        loader.reset();
    }

    void start()
    {
        loader->start(
            [this](Loader::LoaderState state, double progress, boost::shared_ptr<LoaderEvent> event) {
                reports.push_back({state, progress, event ? event->type : -1, event ? event->data : ""});
            });
    }

    void settle()
    {
        io.restart();
        io.poll();
    }

    bool finished() const { return finalReports() > 0; }

    int finalReports() const
    {
        int count = 0;
        for (const Report& report : reports)
            count += report.state != Loader::Running ? 1 : 0;
        return count;
    }

    const Report& last() const { return reports.back(); }

    // No report follows the first one with a final state.
    bool nothingAfterFinal() const
    {
        for (std::size_t i = 0; i < reports.size(); ++i)
            if (reports[i].state != Loader::Running)
                return i + 1 == reports.size();
        return true;
    }

    // Runs until the job ended; `peer` completes one pending operation per call and returns false when it
    // has nothing to do. False when the job did not end.
    bool pump(const std::function<bool()>& peer, int limit = 100000)
    {
        for (;;)
        {
            settle();
            if (finished())
                return true;
            if (--limit < 0 || !peer())
                return false;
        }
    }

    // Lets timers run until the job ended (a generous bound).
    bool runUntilFinished()
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        io.restart();
        while (!finished() && std::chrono::steady_clock::now() < end)
            io.run_one_for(std::chrono::milliseconds(100));
        return finished();
    }

    Packet lastRequest() const { return packets->requests().back(); }

    // The payload texts of the parameter messages sent so far.
    std::vector<std::string> parameterMessages() const
    {
        std::vector<std::string> out;
        for (const Packet& packet : packets->requests())
            if (packet->mType == PacketDataUnit::ChangeParameterRequest)
                out.push_back(text(packet->mData));
        return out;
    }

    std::vector<Packet> dataRequests() const
    {
        std::vector<Packet> out;
        for (const Packet& packet : packets->requests())
            if (packet->mType == PacketDataUnit::Request)
                out.push_back(packet);
        return out;
    }

    // Confirms the oldest pending request as its packet adapter would, with `result`.
    bool confirm(PacketDataUnit::PacketDataUnitResult result = PacketDataUnit::Ok,
                 const boost::system::error_code& code = kSuccess)
    {
        if (packets->pendingRequests() == 0)
            return false;
        const Packet& request = packets->requests().back();
        const auto type = request->mType == PacketDataUnit::ChangeParameterRequest
                              ? PacketDataUnit::ChangeParameterConfirmation
                              : PacketDataUnit::Confirmation;
        return packets->confirm(
            code, code ? Packet() : PacketDataUnit::getSharedInstance(type, result, request->mTA, request->mSA));
    }

    bool indicate(Bytes data, const boost::system::error_code& code = kSuccess)
    {
        return packets->indicate(
            code,
            code ? Packet() : PacketDataUnit::getSharedInstance(PacketDataUnit::Indication, std::move(data), 0, 0));
    }

    // A completion of every kind the layers below can produce: units of random type, result and payload,
    // missing units, and the failure codes.
    void completeRandomly(std::mt19937& random)
    {
        const int choice = static_cast<int>(random() % 8);
        static const boost::system::error_code codes[] = {kAborted, kTimedOut, kFault, boost::asio::error::try_again};
        boost::system::error_code code;
        Packet packet;
        if (choice < 4)
        {
            Bytes data(random() % 4 == 0 ? random() % 600 : random() % 4);
            for (auto& byte : data)
                byte = static_cast<unsigned char>(random() % 3 == 0 ? 0x40 : random());
            packet = PacketDataUnit::getSharedInstance(static_cast<PacketDataUnit::PacketDataUnitType>(random() % 8),
                                                       std::move(data), static_cast<unsigned char>(random()),
                                                       static_cast<unsigned char>(random()));
            packet->mResult = static_cast<PacketDataUnit::PacketDataUnitResult>(random() % 3);
        }
        else if (choice < 7)
            code = codes[random() % 4];
        // choice 7: success without a unit
        if (packets->pendingRequests() > 0)
            packets->confirm(code, packet);
        else
            packets->indicate(code, packet);
    }

    boost::asio::io_context io;
    ScriptedPacketAdapter* packets = nullptr; // owned by the loader's network layer
    std::unique_ptr<LoaderClass, Destroy> loader;
    std::vector<Report> reports;
};

// Runs the job with `peer` answering, but cancels once the peer has answered `answers` times; the job must
// end cancelled, with NoEvent, and send nothing afterwards. False once `answers` exceeds the job's length.
template <typename Fixture> bool cancelAfter(Fixture& fixture, int answers, const std::function<bool()>& peer)
{
    fixture.start();
    int given = 0;
    for (;;)
    {
        fixture.settle();
        if (fixture.finished())
            return false; // the job ended before the cancel point
        if (given == answers)
            break;
        if (!peer())
        {
            ADD_FAILURE() << "the job stalled after " << given << " answers";
            return false;
        }
        ++given;
    }
    const std::size_t sent = fixture.packets->requests().size();
    fixture.loader->cancel();
    fixture.settle();
    EXPECT_EQ(fixture.finalReports(), 1) << "after " << answers << " answers";
    if (fixture.finished())
    {
        EXPECT_EQ(fixture.last().state, Loader::Canceled) << "after " << answers << " answers";
        EXPECT_EQ(fixture.last().type, LoaderEvent::NoEvent) << "after " << answers << " answers";
    }
    fixture.settle();
    EXPECT_EQ(fixture.packets->requests().size(), sent) << "sent after cancel, " << answers << " answers";
    return true;
}

// Without a network adapter there is nothing to run the job on: one final failure, at once.
template <typename LoaderClass> void expectStartWithoutAdapterFails()
{
    auto* loader = new LoaderClass();
    std::vector<Report> reports;
    loader->start(
        [&](Loader::LoaderState state, double progress, boost::shared_ptr<LoaderEvent> event) {
            reports.push_back({state, progress, event->type, event->data});
        });
    loader->cancel();
    loader->destroy();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].state, Loader::Failed);
    EXPECT_EQ(reports[0].data, R"({"error":"No network adapter.","link":true})");
}

} // namespace boot_rom_test
