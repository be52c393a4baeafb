#pragma once

#include "loaders/loader/modbus_loader/ModbusLoader.h"
#include "loaders/loader/xbl_loader/XblLoaderFixture.h"

#include <chrono>
#include <optional>

// A scripted XBL device behind Modbus PDUs on the far end of a NoNetAdapter: it confirms every request,
// answers each request to its own address as the XBL kernel of the serial loader's tests would (inside a
// PDU of the request's function code), leaves broadcasts unanswered, and completes every wait that finds
// no reply with timed_out at once. The loader runs on the peer's io_context, which the test turns.
namespace modbustest {

using xbltest::Answer;
using xbltest::Bytes;
using xbltest::Report;
using xbltest::Words;

// One unit the loader sent, as the packet adapter saw it.
struct Sent
{
    int type;
    unsigned ta;
    Bytes pdu;
    std::chrono::steady_clock::time_point at;

    bool isParameter() const { return type == PacketDataUnit::ChangeParameterRequest; }
    std::string text() const { return std::string(pdu.begin(), pdu.end()); }
    // The XBL request inside the PDU: the dropped 0 byte, then the bytes after the count.
    Bytes xbl() const
    {
        Bytes bytes{0x00};
        if (pdu.size() > 3)
            bytes.insert(bytes.end(), pdu.begin() + 3, pdu.end());
        return bytes;
    }
    Words words() const { return xbltest::Sent{type, ta, xbl()}.words(); }
};

// A reply PDU of `fc` carrying the XBL reply bytes `xbl` (whose first byte, 0, is not carried).
inline Bytes replyPdu(const Bytes& xbl, unsigned char fc = 0x64)
{
    const std::size_t count = xbl.empty() ? 0 : xbl.size() - 1;
    Bytes pdu{fc, static_cast<unsigned char>(count >> 8), static_cast<unsigned char>(count)};
    if (!xbl.empty())
        pdu.insert(pdu.end(), xbl.begin() + 1, xbl.end());
    return pdu;
}

inline Answer reply(const Words& words)
{
    return Answer::bytes(replyPdu(xbltest::wordBytes(words)));
}

// Raw reply PDUs, taken as they are.
inline Answer raw(std::vector<Bytes> pdus)
{
    Answer answer;
    answer.replies = std::move(pdus);
    return answer;
}

class DevicePeer : public xbltest::KernelData
{
public:
    using Script = std::function<std::optional<Answer>(const Sent&, std::size_t)>;

    DevicePeer()
    {
        auto scripted = boost::make_shared<ScriptedPacketAdapter>(io, false);
        packets = scripted.get();
        net = std::make_unique<NoNetAdapter>(std::move(scripted));
        loader = std::make_unique<ModbusLoader>();
    }

    ~DevicePeer()
    {
        if (loader)
        {
            loader->cancel();
            runDry();
        }
    }

    void start()
    {
        std::unique_ptr<NetAdapter> adapter = std::move(net);
        loader->setAdapter(adapter);
        loader->setLogHandler([this](std::string line) { logLines.push_back(std::move(line)); }, 5, 0, 0);
        loader->start([this](Loader::LoaderState state, double progress, boost::shared_ptr<LoaderEvent> event) {
            reports.push_back({int(state), progress, event->type, event->data});
            if (onReport)
                onReport(reports.back());
        });
    }

    // Turns the io_context, answering the loader, until a final report, `until`, or no work is left.
    void run(const std::function<bool()>& until = {})
    {
        for (int turn = 0; turn < 200000; ++turn)
        {
            if (until ? until() : finished())
                return;
            if (!turnOnce())
                return;
        }
        ADD_FAILURE() << "the loader never came to rest";
    }

    // Runs and answers what is ready now, without waiting for timers (the loader holds work until cancelled).
    void runDry()
    {
        for (int turn = 0; turn < 100000; ++turn)
        {
            io.restart();
            const std::size_t ran = io.poll();
            if (!serve() && ran == 0)
                return;
        }
    }

    bool finished() const { return finalReports() > 0; }

    int finalReports() const
    {
        int count = 0;
        for (const auto& report : reports)
            count += report.state != Loader::Running;
        return count;
    }

    const Report& last() const { return reports.back(); }

    // The requests to the device's own address, as XBL words.
    std::vector<Words> commands() const
    {
        std::vector<Words> out;
        for (const auto& unit : sent)
            if (!unit.isParameter() && unit.ta != 0)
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

    std::vector<const Sent*> wakeUps() const
    {
        std::vector<const Sent*> out;
        for (const auto& unit : sent)
            if (!unit.isParameter() && unit.ta == 0 && unit.pdu.size() == 6 && unit.pdu[3] == 0x3E)
                out.push_back(&unit);
        return out;
    }

    std::vector<int> eventTypes() const
    {
        std::vector<int> out;
        for (const auto& report : reports)
            out.push_back(report.type);
        return out;
    }

    // The device's default answer: broadcasts and parameter messages are confirmed only.
    Answer defaultAnswer(const Sent& unit) const
    {
        if (unit.isParameter() || unit.ta == 0)
            return {};
        const Answer xblAnswer = KernelData::defaultAnswer(xbltest::Sent{unit.type, unit.ta, unit.xbl()});
        Answer answer = xblAnswer;
        answer.replies.clear();
        for (const auto& bytes : xblAnswer.replies)
            answer.replies.push_back(replyPdu(bytes, unit.pdu.empty() ? 0 : unit.pdu[0]));
        return answer;
    }

    boost::asio::io_context io;
    ScriptedPacketAdapter* packets = nullptr; // owned by the network adapter
    std::unique_ptr<NetAdapter> net;
    std::unique_ptr<ModbusLoader> loader;
    Script script;
    std::function<void(const Report&)> onReport;
    std::vector<Sent> sent;
    std::vector<Report> reports;
    std::vector<std::string> logLines;
    std::deque<Bytes> replies;
    // Waits are left pending while this is set (a device that has not answered yet).
    bool holdWaits = false;

private:
    using Packet = boost::shared_ptr<PacketDataUnit>;

    // One turn: ready steps, then answers; a timer when nothing else can move. False when nothing moved.
    bool turnOnce()
    {
        io.restart();
        const std::size_t ran = io.poll();
        const bool served = serve();
        if (ran == 0 && !served)
        {
            io.restart();
            return io.run_one_for(std::chrono::seconds(5)) != 0;
        }
        return true;
    }

    bool serve()
    {
        bool served = false;
        while (packets->pendingRequests() > mHeld)
        {
            const auto& packet = packets->requests()[packets->requests().size() - packets->pendingRequests() + mHeld];
            const Sent unit{int(packet->mType), packet->mTA, packet->mData, std::chrono::steady_clock::now()};
            const std::size_t index = sent.size();
            sent.push_back(unit);
            std::optional<Answer> scripted = script ? script(unit, index) : std::nullopt;
            const Answer answer = scripted ? *scripted : defaultAnswer(unit);
            served = true;
            if (answer.hold)
            {
                ++mHeld;
                continue;
            }
            const auto type =
                unit.isParameter() ? PacketDataUnit::ChangeParameterConfirmation : PacketDataUnit::Confirmation;
            auto confirmation = PacketDataUnit::getSharedInstance(
                type, answer.refused ? PacketDataUnit::Error : PacketDataUnit::Ok, packet->mTA, packet->mSA);
            packets->confirm(answer.putError, answer.putError ? Packet() : confirmation, mHeld);
            for (const auto& bytes : answer.replies)
                replies.push_back(bytes);
        }
        while (!holdWaits && packets->pendingIndications() > 0)
        {
            if (replies.empty())
            {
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

    std::size_t mHeld = 0;
};

// A chip with sector tags, a 48-word image (three blocks) and the Default module with the tests' key.
inline void configure(ModbusLoader& loader, const std::string& settings, const std::string& global,
                      unsigned imageWords = 48)
{
    ASSERT_TRUE(loader.setParameter("chip", xbltest::chipJson())) << loader.getMessage();
    ASSERT_TRUE(loader.setParameter("settings", R"({"settings":{)" + settings + "}}")) << loader.getMessage();
    ASSERT_TRUE(loader.setParameter("global", R"({"global":{)" + global + "}}")) << loader.getMessage();
    ASSERT_TRUE(loader.setProgData(xbltest::image(imageWords))) << loader.getMessage();
}

inline std::string defaultAccess()
{
    return xbltest::accessJson("DefaultTargetAccess");
}

// Fast wake-ups for the sequence tests.
inline const std::string kQuickSettings = R"("baudrate":[115200],"ping_spacing_ms":1)";

} // namespace modbustest
