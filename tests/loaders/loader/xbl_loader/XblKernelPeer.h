#pragma once

#include "comm/net/NoNetAdapter.h"
#include "comm/support/ScriptedPacketAdapter.h"
#include "loaders/loader/xbl_loader/XblLoader.h"

#include <boost/asio/error.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

// A scripted XBL kernel on the far end of a NoNetAdapter: it confirms every request, answers each with the
// replies of its script, and completes every wait that finds no reply with timed_out at once. The loader
// under test runs on the peer's io_context, which the test turns.
namespace xbltest {

using Words = std::vector<std::uint16_t>;
using Bytes = std::vector<unsigned char>;

inline Bytes wordBytes(const Words& words)
{
    Bytes bytes;
    for (const auto word : words)
    {
        bytes.push_back(static_cast<unsigned char>(word >> 8));
        bytes.push_back(static_cast<unsigned char>(word));
    }
    return bytes;
}

// One unit the loader sent, as seen by the packet adapter.
struct Sent
{
    int type; // PacketDataUnit type
    unsigned ta;
    Bytes data;

    bool isParameter() const { return type == PacketDataUnit::ChangeParameterRequest; }
    std::string text() const { return std::string(data.begin(), data.end()); }
    Words words() const
    {
        Words out;
        for (std::size_t i = 0; i < data.size(); i += 2)
            out.push_back(static_cast<std::uint16_t>(data[i] << 8 | (i + 1 < data.size() ? data[i + 1] : 0)));
        return out;
    }
};

// One progress report.
struct Report
{
    int state;
    double progress;
    int type;
    std::string data;
};

inline bool operator==(const Report& a, const Report& b)
{
    return a.state == b.state && a.progress == b.progress && a.type == b.type && a.data == b.data;
}

inline std::ostream& operator<<(std::ostream& out, const Report& r)
{
    return out << "{" << r.state << ", " << r.progress << ", " << r.type << ", " << r.data << "}";
}

// The report of `event` with that state and progress.
inline Report expected(int state, double progress, const boost::shared_ptr<LoaderEvent>& event)
{
    return {state, progress, event->type, event->data};
}

// What the kernel does with one request: the replies to deliver (each a unit of bytes), the error of the
// put, and the confirmation status.
struct Answer
{
    std::vector<Bytes> replies;
    boost::system::error_code putError;
    bool refused = false;
    // The put stays unconfirmed (until cancel ends it).
    bool hold = false;

    static Answer bytes(Bytes reply)
    {
        Answer answer;
        answer.replies.push_back(std::move(reply));
        return answer;
    }
    static Answer putFails(boost::system::error_code code)
    {
        Answer answer;
        answer.putError = code;
        return answer;
    }
    static Answer refusal()
    {
        Answer answer;
        answer.refused = true;
        return answer;
    }
    static Answer held()
    {
        Answer answer;
        answer.hold = true;
        return answer;
    }
};

// What the kernel answers by default, and the values it answers with.
struct KernelData
{
    // The kernel's default answer.
    Answer defaultAnswer(const Sent& unit) const
    {
        if (unit.isParameter())
            return {};
        const Words words = unit.words();
        if (unit.data.size() >= 2 && unit.data[0] == 0x00 && unit.data[1] == 0x03)
            return reply({0x43, 0});
        if (words.empty())
            return {};
        switch (words[0])
        {
        case 0x3E:
            return reply({0x7E});
        case 0x01:
            return reply({0x41, words.at(1), words.at(2)});
        case 0x02:
        {
            Bytes bytes{0x00, 0x42};
            bytes.insert(bytes.end(), challenge.begin(), challenge.end());
            return Answer::bytes(bytes);
        }
        case 0x05:
            return reply({0x45, probeFlags});
        case 0x04:
            return reply(chipId);
        case 0x20:
            return reply({0x60, 0x0102});
        case 0x21:
            return reply({0x61, 0});
        case 0x26:
            return reply(programSize);
        case 0x23:
            return reply({0x63, words.at(1), words.at(2), 0});
        case 0x11:
            if (words.size() >= 2 && words[1] == 2)
                return reply({0x51, 2, 0});
            return {};
        case 0x10:
            return reply({0x50});
        default:
            return {};
        }
    }

    static Answer reply(const Words& words) { return Answer::bytes(wordBytes(words)); }

    Bytes challenge{1, 2, 3, 4, 5, 6, 7, 8};
    std::uint16_t probeFlags = 0x0005;
    Words chipId{0x44, 0x1234, 3};
    Words programSize{0x7F, 0x26, 0x11};
};

// The peer of one loader class, with the kernel's default answers from `Data`.
template <class LoaderT, class Data>
class BasicKernelPeer : public Data
{
public:
    // `script` may override the kernel's answer to a request (the request and its index among the sent
    // units); returning nothing keeps the default answer.
    using Script = std::function<std::optional<Answer>(const Sent&, std::size_t)>;

    BasicKernelPeer()
    {
        auto scripted = boost::make_shared<ScriptedPacketAdapter>(io, false);
        packets = scripted.get();
        net = std::make_unique<NoNetAdapter>(std::move(scripted));
        loader = std::make_unique<LoaderT>();
    }

    ~BasicKernelPeer()
    {
        if (loader)
        {
            loader->cancel();
            runDry();
        }
    }

    // Hands the adapter to the loader and starts it; every report is recorded.
    void start()
    {
        std::unique_ptr<NetAdapter> adapter = std::move(net);
        loader->setAdapter(adapter);
        loader->setLogHandler([this](std::string line) { logLines.push_back(std::move(line)); }, 1, 0, 0);
        loader->start([this](Loader::LoaderState state, double progress, boost::shared_ptr<LoaderEvent> event) {
            reports.push_back({int(state), progress, event->type, event->data});
            if (onReport)
                onReport(reports.back());
        });
    }

    // Turns the io_context, answering the loader, until a final report, `until`, or no work is left.
    void run(const std::function<bool()>& until = {})
    {
        for (int turn = 0; turn < 100000; ++turn)
        {
            if (until ? until() : finished())
                return;
            io.restart();
            const std::size_t ran = io.poll();
            const bool served = serve();
            if (ran == 0 && !served)
            {
                // Only a timer can move things on now.
                io.restart();
                if (io.run_one_for(std::chrono::seconds(5)) == 0)
                    return;
            }
        }
        ADD_FAILURE() << "the loader never came to rest";
    }

    // Runs what is ready now and answers it, without waiting for timers.
    void settle()
    {
        for (int turn = 0; turn < 1000; ++turn)
        {
            io.restart();
            const std::size_t ran = io.poll();
            if (!serve() && ran == 0)
                return;
        }
    }

    void runDry()
    {
        for (int turn = 0; turn < 1000; ++turn)
        {
            io.restart();
            const std::size_t ran = io.poll();
            const bool served = serve();
            if (ran == 0 && !served)
            {
                io.restart();
                if (io.run_one_for(std::chrono::seconds(5)) == 0)
                    return;
            }
        }
    }

    bool finished() const
    {
        for (const auto& report : reports)
            if (report.state != Loader::Running)
                return true;
        return false;
    }

    int finalReports() const
    {
        int count = 0;
        for (const auto& report : reports)
            count += report.state != Loader::Running;
        return count;
    }

    // The requests sent to the device (parameter messages left out), as words.
    std::vector<Words> commands() const
    {
        std::vector<Words> out;
        for (const auto& unit : sent)
            if (!unit.isParameter())
                out.push_back(unit.words());
        return out;
    }

    std::vector<std::uint16_t> commandCodes() const
    {
        std::vector<std::uint16_t> out;
        for (const auto& words : commands())
            out.push_back(words.empty() ? 0xFFFF : words[0]);
        return out;
    }

    std::vector<int> eventTypes() const
    {
        std::vector<int> out;
        for (const auto& report : reports)
            out.push_back(report.type);
        return out;
    }


    boost::asio::io_context io;
    ScriptedPacketAdapter* packets = nullptr; // owned by the network adapter
    std::unique_ptr<NetAdapter> net;
    std::unique_ptr<LoaderT> loader;
    Script script;
    std::function<void(const Report&)> onReport;
    std::vector<Sent> sent;
    std::vector<Report> reports;
    std::vector<std::string> logLines;
    std::deque<Bytes> replies;
    // False: a wait that finds no reply stays pending (until the cancel ends it).
    bool endsWaitsAtOnce = true;


private:
    // Confirms pending requests and completes pending waits; true when it did anything.
    bool serve()
    {
        bool served = false;
        while (packets->pendingRequests() > mHeld)
        {
            const auto& packet =
                packets->requests()[packets->requests().size() - packets->pendingRequests() + mHeld];
            const Sent unit{int(packet->mType), packet->mTA, packet->mData};
            const std::size_t index = sent.size();
            sent.push_back(unit);
            std::optional<Answer> scripted = script ? script(unit, index) : std::nullopt;
            const Answer answer = scripted ? *scripted : this->defaultAnswer(unit);
            served = true;
            if (answer.hold)
            {
                ++mHeld;
                continue;
            }
            const auto type = unit.isParameter() ? PacketDataUnit::ChangeParameterConfirmation
                                                 : PacketDataUnit::Confirmation;
            auto confirmation = PacketDataUnit::getSharedInstance(
                type, answer.refused ? PacketDataUnit::Error : PacketDataUnit::Ok, packet->mTA, packet->mSA);
            packets->confirm(answer.putError, answer.putError ? Packet() : confirmation, mHeld);
            for (const auto& bytes : answer.replies)
                replies.push_back(bytes);
            served = true;
        }
        while (packets->pendingIndications() > 0)
        {
            if (replies.empty())
            {
                if (!endsWaitsAtOnce)
                    break;
                packets->indicate(boost::asio::error::timed_out, Packet());
            }
            else
            {
                packets->indicate({}, PacketDataUnit::getSharedInstance(PacketDataUnit::Indication, replies.front(), 0,
                                                                        packets->requests().back()->mTA));
                replies.pop_front();
            }
            served = true;
        }
        return served;
    }

    using Packet = boost::shared_ptr<PacketDataUnit>;
    std::size_t mHeld = 0;
};

using KernelPeer = BasicKernelPeer<XblLoader, KernelData>;

} // namespace xbltest
