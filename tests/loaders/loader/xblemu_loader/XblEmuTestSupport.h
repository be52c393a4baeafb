#pragma once

#include "loaders/loader/xbl_loader/XblLoaderFixture.h"
#include "loaders/loader/xblemu_loader/XblEmuLoader.h"

#include <boost/format.hpp>
#include <boost/make_shared.hpp>

#include <string>
#include <vector>

// The XBL loader through a debug probe against the scripted XBL kernel of the serial loader's tests, which
// here also answers the program buffer query and the programs from the buffer.
namespace xblemutest {

using xbltest::Answer;
using xbltest::Bytes;
using xbltest::expected;
using xbltest::Report;
using xbltest::Sent;
using xbltest::Words;

const std::string kBufferText = R"({"param":"buffer", "value":[536870912,256]})";
const std::string kActiveText = R"({"param":"mode", "value":"active"})";
const std::string kPassiveText = R"({"param":"mode", "value":"passive"})";

struct EmuKernelData : xbltest::KernelData
{
    Answer defaultAnswer(const Sent& unit) const
    {
        const Words words = unit.words();
        if (!unit.isParameter() && !words.empty() && words[0] == 0x24)
            return reply(programBufferInfo);
        if (!unit.isParameter() && words.size() >= 3 && words[0] == 0x25)
            return reply({0x65, words[1], words[2], 0});
        return KernelData::defaultAnswer(unit);
    }

    Words programBufferInfo{0x64, 0x0000, 0x8000, 0};
};

using Peer = xbltest::BasicKernelPeer<XblEmuLoader, EmuKernelData>;

// A c28x chip of `type` with six erasable sectors S0..S5 of 0x1000 words from 0x80000.
inline std::string chipJson(const std::string& type = "c28x")
{
    std::string sectors;
    for (int i = 0; i < 6; ++i)
    {
        const long start = 0x80000 + i * 0x1000;
        sectors += (i ? "," : "") + (boost::format(R"({"tag":"S%1%","range":[%2%,%3%]})") % i % start %
                                     (start + 0xFFF))
                                        .str();
    }
    return R"({"chip":{"architecture":{"type":")" + type +
           R"(","data_width_bytes":2},"memory":{"flash":{"alignment":16,"block_size":8,"banks":[{"tag":"B0","sectors":[)" +
           sectors + "]}]}}}}";
}

// The direct key module with the serial loader tests' 16 key bytes.
inline std::string directAccess()
{
    return xbltest::accessJson("DirectTargetAccess");
}

// A "target_access" member for `module` with the parameter text `params`.
inline std::string accessJsonFor(const std::string& module, const std::string& params)
{
    return R"("target_access":{"module":")" + module + R"(","params":)" + params + "}";
}

// Chip, settings (after the mailbox [0x20000000, 256]), global and an image of `imageWords` words.
inline void configure(XblEmuLoader& loader, const std::string& settings = "",
                      const std::string& global = directAccess(), unsigned imageWords = 64,
                      const std::string& type = "c28x")
{
    ASSERT_TRUE(loader.setParameter("chip", chipJson(type))) << loader.getMessage();
    ASSERT_TRUE(loader.setParameter("settings", R"({"settings":{"emubuf":[536870912,256])" +
                                                    (settings.empty() ? "" : "," + settings) + "}}"))
        << loader.getMessage();
    ASSERT_TRUE(loader.setParameter("global", R"({"global":{)" + global + "}}")) << loader.getMessage();
    ASSERT_TRUE(loader.setProgData(xbltest::image(imageWords))) << loader.getMessage();
}

// The unlock unit the kernel expects: 00 03 and the 16 key bytes.
inline Bytes unlockBytes()
{
    Bytes bytes{0x00, 0x03};
    bytes.insert(bytes.end(), xbltest::kKey.begin(), xbltest::kKey.end());
    return bytes;
}

inline std::vector<std::string> parameterTexts(const Peer& peer)
{
    std::vector<std::string> texts;
    for (const auto& unit : peer.sent)
        if (unit.isParameter())
            texts.push_back(unit.text());
    return texts;
}

} // namespace xblemutest
