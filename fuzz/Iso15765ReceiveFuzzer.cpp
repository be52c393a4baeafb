// The ISO 15765-2 layer fed frame sequences from its CAN packet adapter (the scripted adapter of the link
// tests), with the flow controls it sends confirmed or failed as the input says. Byte 0: bit 0 CAN FD
// frames of 64 bytes (else 8). Then steps, each led by a byte whose bits 0-1 pick: 0 a frame (next byte:
// its length, then its bytes), 1 confirm the oldest frame sent, 2 fail it, 3 a new indication wait; bit 2
// picks one of two senders.
#include "comm/iso15765/Iso15765NetAdapter.h"
#include "comm/support/ScriptedPacketAdapter.h"

#include <boost/asio/error.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

constexpr unsigned char kLocal = 0x0F;
constexpr std::size_t kMaxMessageBytes = 4095;

struct Wait
{
    int calls = 0;
};

NetHandler recorder(const std::shared_ptr<Wait>& wait)
{
    return [wait](const boost::system::error_code& code, boost::shared_ptr<NetDataUnit> unit) {
        if (++wait->calls > 1)
            abort(); // a handler called twice
        if (!code && unit && unit->mType == NetDataUnit::Indication && unit->mData.size() > kMaxMessageBytes)
            abort();
    };
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 16384)
        return 0;
    const std::size_t maxPacketSize = (data[0] & 1) != 0 ? 64 : 8;
    boost::asio::io_context io;
    auto scripted = boost::make_shared<ScriptedPacketAdapter>(io, true, maxPacketSize);
    ScriptedPacketAdapter* packets = scripted.get();
    auto net = std::make_unique<Iso15765NetAdapter>(std::move(scripted));
    net->setLogHandler([](std::string) {}, 3, 0);

    const auto settle = [&io] {
        io.restart();
        io.poll();
    };
    std::shared_ptr<Wait> wait = std::make_shared<Wait>();
    net->asyncGetIndication(0, recorder(wait));
    settle();

    size_t at = 1;
    while (at < size)
    {
        const uint8_t step = data[at++];
        const unsigned char peer = (step & 4) != 0 ? 0x02 : 0x01;
        switch (step & 3)
        {
        case 0: {
            if (at >= size)
                break;
            const size_t announced = data[at++] % (maxPacketSize + 1);
            const size_t length = std::min<size_t>(announced, size - at);
            std::vector<unsigned char> frame(data + at, data + at + length);
            at += length;
            packets->indicate({}, PacketDataUnit::getSharedInstance(PacketDataUnit::Indication, frame, kLocal, peer));
            break;
        }
        case 1:
            if (packets->pendingRequests() > 0)
            {
                const auto& sent = packets->requests().back();
                packets->confirm({}, PacketDataUnit::getSharedInstance(PacketDataUnit::Confirmation,
                                                                       PacketDataUnit::Ok, sent->mTA, sent->mSA));
            }
            break;
        case 2:
            if (packets->pendingRequests() > 0)
                packets->confirm(boost::asio::error::timed_out, boost::shared_ptr<PacketDataUnit>());
            break;
        default:
            if (wait->calls > 0)
            {
                wait = std::make_shared<Wait>();
                net->asyncGetIndication(0, recorder(wait));
            }
            break;
        }
        settle();
    }

    net->cancel();
    io.restart();
    io.run_for(std::chrono::seconds(20));
    if (!io.stopped() || wait->calls != 1)
        abort(); // cancel must end every operation
    return 0;
}
