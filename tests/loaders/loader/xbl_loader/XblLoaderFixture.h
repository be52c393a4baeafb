#pragma once

#include "loaders/loader/xbl_loader/XblKernelPeer.h"

#include <cryptopp/tea.h>

#include <array>
#include <string>

namespace xbltest {

// The key of every unlocking test and its JSON parameter.
inline const std::array<unsigned char, 16> kKey = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                                   0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};

inline std::string keyParams()
{
    std::string text = R"({"key":[)";
    for (std::size_t i = 0; i < kKey.size(); ++i)
        text += (i ? "," : "") + std::to_string(kKey[i]);
    return text + "]}";
}

inline std::string accessJson(const std::string& module)
{
    return R"("target_access":{"module":")" + module + R"(","params":)" + keyParams() + "}";
}

// The challenge response computed apart from the plug-in: decipher, complement, encipher.
inline Bytes xteaResponse(const Bytes& challenge)
{
    CryptoPP::XTEA::Decryption decipher(kKey.data(), kKey.size());
    CryptoPP::XTEA::Encryption encipher(kKey.data(), kKey.size());
    std::array<unsigned char, 8> middle{}, response{};
    decipher.ProcessBlock(challenge.data(), middle.data());
    for (auto& byte : middle)
        byte = static_cast<unsigned char>(~byte);
    encipher.ProcessBlock(middle.data(), response.data());
    return Bytes(response.begin(), response.end());
}

// A chip with six erasable sectors S0..S5 in bank 0.
inline std::string chipJson()
{
    std::string sectors;
    for (int i = 0; i < 6; ++i)
    {
        const long start = 0x80000 + i * 0x1000;
        sectors += (i ? "," : "") + std::string(R"({"tag":"S)") + std::to_string(i) + R"(","range":[)" +
                   std::to_string(start) + "," + std::to_string(start + 0xFFF) + "]}";
    }
    return R"({"chip":{"architecture":{"type":"c28x","data_width_bytes":2},"memory":{"flash":{"alignment":16,)"
           R"("block_size":8,"banks":[{"tag":"B0","sectors":[)" +
           sectors + "]}]}}}}";
}

// A word-wide image of `words` words at 0x80000: word i is 0x0100 * (i % 256) + i / 256.
inline boost::shared_ptr<ProgData> image(unsigned words)
{
    auto data = boost::make_shared<ProgData>(false, 2);
    std::vector<std::uint16_t> values;
    for (unsigned i = 0; i < words; ++i)
        values.push_back(static_cast<std::uint16_t>(0x100 * (i % 256) + i / 256));
    EXPECT_TRUE(data->addSegment(0x80000, values));
    return data;
}

// Sets the loader's parameters; each JSON member text goes into its wrapping object.
inline void configure(XblLoader& loader, const std::string& settings, const std::string& global = "",
                      unsigned imageWords = 64)
{
    ASSERT_TRUE(loader.setParameter("chip", chipJson())) << loader.getMessage();
    ASSERT_TRUE(loader.setParameter("settings", R"({"settings":{)" + settings + "}}")) << loader.getMessage();
    ASSERT_TRUE(loader.setParameter("global", R"({"global":{)" + global + "}}")) << loader.getMessage();
    ASSERT_TRUE(loader.setProgData(image(imageWords))) << loader.getMessage();
}

} // namespace xbltest
