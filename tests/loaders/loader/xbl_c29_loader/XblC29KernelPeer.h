#pragma once

#include "XblC29TestSupport.h"
#include "loaders/loader/xbl_c29_protocol/XblC29Commands.h"
#include "loaders/loader/xbl_loader/XblKernelPeer.h"

#include <boost/make_shared.hpp>

#include <string>

// A scripted C29 flasher kernel on the far end of a NoNetAdapter (see xbltest::BasicKernelPeer): every
// request is confirmed and answered as a kernel that accepts everything would, unless the test's script
// says otherwise.
namespace c29test {

using xbltest::Answer;
using xbltest::Bytes;
using xbltest::expected;
using xbltest::Report;
using xbltest::Sent;
using xbltest::Words;

struct C29KernelData
{
    Answer defaultAnswer(const Sent& unit) const
    {
        if (unit.isParameter())
            return {};
        const Words words = unit.words();
        if (words.empty())
            return {};
        switch (words[0])
        {
        case 0x3E:
            return reply({0x7E});
        case 0x01:
            return reply({0x41, words.at(1), words.at(2)});
        case 0x26:
            return reply(programSize);
        case 0x04:
            return reply(chipId);
        case 0x20:
            return reply({0x60, 0x0102});
        case 0x21:
            return reply({0x61, 0});
        case 0x23:
            return reply({0x63, words.at(1), words.at(2), 0});
        case 0x3D:
            switch (words.at(1))
            {
            case 1:
                return reply({0x7D, 1, bankModeCode, securityState});
            case 2:
                return reply({0x7D, 2});
            case 4:
                return reply(hsmRuntime);
            case 5:
                return reply({0x7D, 5, 0, 0, 0});
            default:
                return reply({0x7D, words[1], 0});
            }
        default:
            return {};
        }
    }

    static Answer reply(const Words& words) { return Answer::bytes(xbltest::wordBytes(words)); }

    Words programSize{0x66, 18}; // 16 words: 32-byte blocks, 28-byte segments
    Words chipId{0x44, 0, 0, 0x1234, 0x5678, 0, 5};
    std::uint16_t bankModeCode = 9; // bank mode 2, as the test chips
    std::uint16_t securityState = 10; // HS-FS
    // F29H85x, HS-FS, HSM_V1, STANDARD, version 1.2.3, API 4, committed bank mode 2 (established).
    Words hsmRuntime{0x7D, 4, 0, 0x0302, 0x0104, 0x0555, 0x0100, 9, 1, 0};
};

using Peer = xbltest::BasicKernelPeer<XblC29Loader, C29KernelData>;

// The peer's script for one command code (and, for 0x3D, its sub-code).
inline Peer::Script on(std::uint16_t code, Answer answer, int subCode = -1)
{
    return [=](const Sent& unit, std::size_t) -> std::optional<Answer> {
        if (unit.isParameter())
            return std::nullopt;
        const Words words = unit.words();
        if (words.empty() || words[0] != code || (subCode >= 0 && (words.size() < 2 || words[1] != subCode)))
            return std::nullopt;
        return answer;
    };
}

inline Answer replyWords(const Words& words)
{
    return Answer::bytes(xbltest::wordBytes(words));
}

// `bytes` bytes at `address`, byte i holding i + 1.
inline boost::shared_ptr<ProgData> bytesImage(std::uint32_t address, std::size_t bytes)
{
    auto image = boost::make_shared<ProgData>(true, 1);
    std::vector<std::uint8_t> data(bytes);
    for (std::size_t i = 0; i < bytes; ++i)
        data[i] = static_cast<std::uint8_t>(i + 1);
    EXPECT_TRUE(image->addSegment(static_cast<int>(address), std::move(data)));
    return image;
}

} // namespace c29test
