// What the XBL target simulator reads from outside: request units from the link and its job parameters.
// Byte 0 picks the parameter ("settings", "global", "chip") or, for 3, a run of requests: each a length
// byte and that many bytes, served until the simulator stops waiting. Every reply must answer its request
// (the code + 0x40) or refuse it (0x7F and the code), and nothing may be reported after the final report.
#include "comm/net/NoNetAdapter.h"
#include "comm/support/ScriptedPacketAdapter.h"
#include "loaders/loader/xbl_tester/XblTester.h"

#include <boost/make_shared.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

void settle(boost::asio::io_context& io)
{
    for (int turn = 0; turn < 100; ++turn)
    {
        io.restart();
        if (io.poll() == 0)
            return;
    }
    std::abort();
}

void serveRequests(const std::vector<unsigned char>& input)
{
    boost::asio::io_context io;
    auto scripted = boost::make_shared<ScriptedPacketAdapter>(io, false);
    ScriptedPacketAdapter* packets = scripted.get();
    std::unique_ptr<NetAdapter> net = std::make_unique<NoNetAdapter>(std::move(scripted));
    auto tester = std::make_unique<XblTester>();
    tester->setAdapter(net);
    auto image = boost::make_shared<ProgData>(false, 2);
    image->addSegment(0x8000, std::vector<std::uint16_t>(48, 0x1234));
    tester->setProgData(image);

    int finals = 0;
    tester->start([&finals](Loader::LoaderState state, double progress, boost::shared_ptr<LoaderEvent> event) {
        if (finals > 0 || !event || progress < 0.0 || progress > 1.0)
            std::abort();
        finals += state != Loader::Running;
    });
    settle(io);

    std::size_t at = 0;
    while (at < input.size() && packets->pendingIndications() > 0)
    {
        const std::size_t length = std::min<std::size_t>(input[at], input.size() - at - 1);
        const std::vector<unsigned char> unit(input.begin() + at + 1, input.begin() + at + 1 + length);
        at += 1 + length;
        const std::size_t before = packets->requests().size();
        packets->indicate({}, PacketDataUnit::getSharedInstance(PacketDataUnit::Indication, unit, 1, 0));
        settle(io);
        if (packets->requests().size() == before)
            continue;
        if (packets->requests().size() != before + 1 || unit.empty())
            std::abort();
        const auto& reply = packets->requests().back()->mData;
        const unsigned code = unsigned(unit[0]) << 8 | (unit.size() > 1 ? unit[1] : 0);
        const unsigned word0 = reply.size() >= 2 ? unsigned(reply[0]) << 8 | reply[1] : 0xFFFF;
        const unsigned word1 = reply.size() >= 4 ? unsigned(reply[2]) << 8 | reply[3] : 0xFFFF;
        if (word0 != code + 0x40 && !(word0 == 0x7F && word1 == code))
            std::abort();
        packets->confirm({}, PacketDataUnit::getSharedInstance(PacketDataUnit::Confirmation, PacketDataUnit::Ok, 0, 1));
        settle(io);
    }
    tester->cancel();
    settle(io);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::vector<unsigned char> rest(data + 1, data + size);
    if (data[0] % 4 == 3)
    {
        serveRequests(rest);
        return 0;
    }
    static const char* const kNames[] = {"settings", "global", "chip"};
    auto* tester = new XblTester();
    tester->setParameter(kNames[data[0] % 4], std::string(rest.begin(), rest.end()));
    tester->getMessage();
    tester->destroy();
    return 0;
}
