#pragma once

#include "comm/net/NoNetAdapter.h"
#include "comm/support/ScriptedPacketAdapter.h"
#include "loaders/loader/xbl_tester/XblTester.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

// The XBL target simulator on the real pass-through network layer over a scripted packet adapter. The test
// plays the requester: it completes the simulator's waits with request units, confirms its replies and
// turns the io_context.
namespace xbltester {

using Words = std::vector<std::uint16_t>;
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

inline Report report(int state, double progress, const boost::shared_ptr<LoaderEvent>& event)
{
    return {state, progress, event->type, event->data};
}

inline std::ostream& operator<<(std::ostream& out, const Report& r)
{
    return out << "{" << r.state << ", " << r.progress << ", " << r.type << ", " << r.data << "}";
}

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

// A chip with erasable sectors S0..S5 in bank 0; with `tagged` false a chip without flash sectors, so
// no sector has a tag.
inline std::string chipJson(bool tagged = true)
{
    const std::string architecture = R"({"chip":{"architecture":{"type":"c28x","data_width_bytes":2})";
    if (!tagged)
        return architecture + "}}";
    std::string sectors;
    for (int i = 0; i < 6; ++i)
    {
        const long start = 0x80000 + i * 0x1000;
        sectors += (i ? "," : "") + std::string(R"({"tag":"S)") + std::to_string(i) + R"(","range":[)" +
                   std::to_string(start) + "," + std::to_string(start + 0xFFF) + "]}";
    }
    return architecture + R"(,"memory":{"flash":{"alignment":16,"block_size":8,"banks":[{"tag":"B0","sectors":[)" +
           sectors + "]}]}}}}";
}

// A word-wide image of `words` words at 0x8000.
inline boost::shared_ptr<ProgData> image(unsigned words)
{
    auto data = boost::make_shared<ProgData>(false, 2);
    std::vector<std::uint16_t> values(words, 0x1234);
    EXPECT_TRUE(data->addSegment(0x8000, values));
    return data;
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

    void start()
    {
        tester->start([this](Loader::LoaderState state, double progress, boost::shared_ptr<LoaderEvent> event) {
            reports.push_back(report(int(state), progress, event));
        });
        settle();
    }

    // Runs every ready step.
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

    // True while the simulator waits for a request.
    bool waiting() const { return packets->pendingIndications() > 0; }

    // Hands the simulator one request unit of `data`; the reply it puts (its words), confirmed, or nothing
    // when it put none.
    std::optional<Words> sendBytes(const Bytes& data)
    {
        EXPECT_TRUE(waiting()) << "no wait to complete";
        const std::size_t before = packets->requests().size();
        packets->indicate({}, PacketDataUnit::getSharedInstance(PacketDataUnit::Indication, data, 1, 0));
        settle();
        if (packets->requests().size() == before)
            return std::nullopt;
        EXPECT_EQ(packets->requests().size(), before + 1) << "one reply per request";
        lastReply = packets->requests().back();
        packets->confirm({}, PacketDataUnit::getSharedInstance(PacketDataUnit::Confirmation, PacketDataUnit::Ok,
                                                               lastReply->mTA, lastReply->mSA));
        settle();
        Words words;
        for (std::size_t i = 0; i + 1 < lastReply->mData.size(); i += 2)
            words.push_back(static_cast<std::uint16_t>(lastReply->mData[i] << 8 | lastReply->mData[i + 1]));
        return words;
    }

    std::optional<Words> send(const Words& request) { return sendBytes(wordBytes(request)); }

    // Sets chip, settings and global; the image only when given.
    void configure(const std::string& settings = "", boost::shared_ptr<ProgData> data = {}, bool tagged = true)
    {
        ASSERT_TRUE(tester->setParameter("chip", chipJson(tagged))) << tester->getMessage();
        ASSERT_TRUE(tester->setParameter("settings", R"({"settings":{)" + settings + "}}")) << tester->getMessage();
        ASSERT_TRUE(tester->setParameter("global", R"({"global":{}})")) << tester->getMessage();
        if (data)
        {
            ASSERT_TRUE(tester->setProgData(data)) << tester->getMessage();
        }
    }

    boost::asio::io_context io;
    ScriptedPacketAdapter* packets = nullptr; // owned by the network layer
    std::unique_ptr<XblTester> tester = std::make_unique<XblTester>();
    std::vector<Report> reports;
    boost::shared_ptr<PacketDataUnit> lastReply;
};

} // namespace xbltester
