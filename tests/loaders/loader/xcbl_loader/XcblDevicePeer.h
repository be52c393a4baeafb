#pragma once

#include "loaders/loader/xbl_loader/XblKernelPeer.h"
#include "loaders/loader/xcbl_loader/XcblLoader.h"

#include <boost/format.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A scripted UDS boot loader on the far end of a NoNetAdapter (see xbltest::BasicKernelPeer): every request
// is confirmed and answered as a device that grants everything would, unless the test's script says
// otherwise; a wait that finds no answer ends with timed_out at once.
namespace xcbltest {

using xbltest::Answer;
using xbltest::Bytes;
using xbltest::expected;
using xbltest::Report;
using xbltest::Sent;

// CRC-16/CCITT-FALSE a bit at a time, apart from the loader's table.
inline std::uint16_t bitwiseCrc(const Bytes& bytes)
{
    std::uint16_t crc = 0xFFFF;
    for (const auto byte : bytes)
    {
        crc = static_cast<std::uint16_t>(crc ^ (byte << 8));
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

struct UdsDeviceData
{
    Answer defaultAnswer(const Sent& unit) const
    {
        if (unit.isParameter() || unit.data.empty())
            return {};
        const Bytes& d = unit.data;
        switch (d[0])
        {
        case 0x3E:
            return Answer::bytes({0x7E});
        case 0x10:
            return Answer::bytes(session);
        case 0x27:
            return Answer::bytes(d.size() >= 2 && d[1] == 0x01 ? seedAnswer : Bytes{0x67, 0x02});
        case 0x31:
            if (d.size() >= 4 && d[2] == 0xFF && d[3] == 0x00)
                return Answer::bytes({0x71, 0x01, 0xFF, 0x00, 0x10});
            if (d.size() >= 2 && d[1] == 0x01)
                return Answer::bytes({0x71, 0x01, 0x03, 0x04, 0x22, 0xFF});
            return Answer::bytes({0x71, 0x03, 0x03, 0x04, 0x20, 0x02});
        case 0x34:
            download.clear();
            return Answer::bytes(downloadAnswer);
        case 0x36:
            download.insert(download.end(), d.begin() + 2, d.end());
            return Answer::bytes({0x76, d.at(1)});
        case 0x37:
        {
            const std::uint16_t crc = bitwiseCrc(download);
            return Answer::bytes({0x77, static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)});
        }
        case 0x11:
            return Answer::bytes({0x51, 0x01});
        default:
            return {};
        }
    }

    Bytes session{0x50, 0x02, 0x00, 0x19, 0x0B, 0xB8};
    // No seed: access is granted without a key.
    Bytes seedAnswer{0x67, 0x01};
    Bytes downloadAnswer{0x74, 0x20, 0x04, 0x00};
    // The data of the download under way.
    mutable Bytes download;
};

using Peer = xbltest::BasicKernelPeer<XcblLoader, UdsDeviceData>;

// The peer's answer to every request that starts with `prefix` (parameter messages left out).
inline Peer::Script on(const Bytes& prefix, Answer answer)
{
    return [=](const Sent& unit, std::size_t) -> std::optional<Answer>
    {
        if (unit.isParameter() || unit.data.size() < prefix.size() ||
            !std::equal(prefix.begin(), prefix.end(), unit.data.begin()))
            return std::nullopt;
        return answer;
    };
}

// A chip with the erasable sectors S0, S1 and S2 in bank 0; `widthBytes` is its addressable unit.
inline std::string chipParameter(int widthBytes = 1)
{
    std::string sectors;
    for (int i = 0; i < 3; ++i)
    {
        const long start = 0x80000 + i * 0x1000;
        sectors += (boost::format(R"(%1%{"tag":"S%2%","range":[%3%,%4%]})") % (i ? "," : "") % i % start %
                    (start + 0xFFF))
                       .str();
    }
    return (boost::format(R"({"chip":{"architecture":{"type":"%1%","data_width_bytes":%2%},"memory":{"flash":{)"
                          R"("alignment":16,"block_size":8,"banks":[{"tag":"B0","sectors":[%3%]}]}}}})") %
            (widthBytes == 2 ? "c28x" : "c29") % widthBytes % sectors)
        .str();
}

inline const std::string kCanSettings =
    R"("baudrate":[500000],"txid":{"id":1793,"isext":false},"rxid":{"id":1794,"isext":true})";

// Sets the chip, the global members and the settings members; fails the test when one is refused.
inline void configure(XcblLoader& loader, const std::string& global = "", const std::string& settings = kCanSettings,
                      int widthBytes = 1)
{
    ASSERT_TRUE(loader.setParameter("chip", chipParameter(widthBytes))) << loader.getMessage();
    ASSERT_TRUE(loader.setParameter("global", R"({"global":{)" + global + "}}")) << loader.getMessage();
    ASSERT_TRUE(loader.setParameter("settings", R"({"settings":{)" + settings + "}}")) << loader.getMessage();
}

// `bytes` bytes at `address`, byte i holding i + 1 (low 8 bits).
inline boost::shared_ptr<ProgData> bytesImage(std::uint32_t address, std::size_t bytes, int lauInBytes = 1)
{
    auto image = boost::make_shared<ProgData>(true, lauInBytes);
    std::vector<std::uint8_t> data(bytes);
    for (std::size_t i = 0; i < bytes; ++i)
        data[i] = static_cast<std::uint8_t>(i + 1);
    EXPECT_TRUE(image->addSegment(static_cast<int>(address), std::move(data)));
    return image;
}

// The requests sent to the device, parameter messages left out.
inline std::vector<Bytes> requests(const Peer& peer)
{
    std::vector<Bytes> out;
    for (const auto& unit : peer.sent)
        if (!unit.isParameter())
            out.push_back(unit.data);
    return out;
}

// How many requests start with `prefix`.
inline std::size_t countRequests(const Peer& peer, const Bytes& prefix)
{
    std::size_t count = 0;
    for (const auto& request : requests(peer))
        count += request.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), request.begin());
    return count;
}

// A clock the test moves.
struct ManualClock
{
    std::chrono::milliseconds elapsed{0};
    XcblLoader::Timing timing(std::chrono::milliseconds busyRepeatGap = std::chrono::milliseconds(1))
    {
        XcblLoader::Timing timing;
        timing.now = [this] { return loader::Clock::time_point() + std::chrono::hours(1) + elapsed; };
        timing.busyRepeatGap = busyRepeatGap;
        return timing;
    }
};

} // namespace xcbltest
