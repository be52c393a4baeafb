// Every image length from 0 to 2049 bytes, of a valid image and of noise, through every check, every
// section, the explanation and the cross-CPU analysis. Under the sanitizers a read outside the image fails the test.
#include "SeccfgImageWriter.h"

#include "security/seccfg/SecurityExplanationReport.h"
#include "security/seccfg/TiC29SecurityConfig.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

using namespace seccfgtest;
using Config = TiC29SecurityConfig;

namespace {

// Runs one loaded or refused configuration through the whole API. The findings collected by the
// single checks are discarded: the point is that each call returns, and the caller turns an
// exception into a failure.
void exercise(Config& config, uint32_t mode)
{
    const Bytes& data = config.image;
    Config::Findings findings;
    config.checkAprSettings(data, mode, findings);
    config.checkZoneConfig(data, mode, findings);
    config.checkDebugConfig(data, mode, findings);
    config.checkSeccfgUpdateConfig(data, mode, findings);
    config.checkRamopenLock(data, findings);
    config.checkBootConfig(data, findings);
    config.checkStackConfig(data, findings);
    config.checkLinkConfig(data, findings);
    Config::isUartBootReachable(data);
    Config::isSecurityConfigPresent(data);
    config.seccfgUpdateOwner();
    config.hasHsmSeccfgOwner();
    config.getSsuMode();
    // The ternary keeps the unsigned subtraction from wrapping when the data is shorter than 8
    // bytes. The two calls start a password 8 bytes before the end and exactly at the end.
    Config::getPasswordHex(data, data.size() > 8 ? data.size() - 8 : 0);
    Config::getPasswordHex(data, data.size());
    Config::calculateCrc32(data, {{0x000, 0x6C0}, {0x7A0, 0x7F4}, {0x7F8, 0x800}});
    const SecurityExplanation explanation = config.explainSecurityConfig();
    EXPECT_EQ(explanation.reflash_paths.size(), data.size() == Config::SECCFG_SIZE ? 2u : 0u);
    EXPECT_FALSE(explanationToText(explanation).empty());
    const std::string summary = config.getSecuritySummary();
    EXPECT_NE(summary.find("Boot Configuration:\n"), std::string::npos);
    config.validateSecurityConfig(mode);
    // Comparing the whole list demands that the size error stands alone, with no follow-up errors
    // from fields that were cut off. An empty image is left out because its load was refused.
    if (data.size() != Config::SECCFG_SIZE && !data.empty())
    {
        EXPECT_EQ(config.errors, Config::Findings{"Invalid seccfg size - expected 2048 bytes"});
    }
}

} // namespace

TEST(SeccfgHostileInput, EveryLengthThroughEveryOperation)
{
    // A fixed seed gives the same noise on each run, so a failing length can be reproduced.
    std::mt19937 random(2049);
    Bytes noise(2049);
    for (auto& byte : noise)
        byte = static_cast<uint8_t>(random());
    // Noise whose rows are mostly in use, so the row walks see many regions.
    for (size_t n = 0; n < 64; ++n)
        noise[n * 16 + 14] = static_cast<uint8_t>((noise[n * 16 + 14] | 1) & ~0x40);
    Bytes valid = mode3Image().bytes;
    // The extra byte makes length 2049 possible, one more than a full image.
    valid.push_back(0xFF);
    const TiCertificateType types[] = {TI_CERT_SECCFG_CPU1, TI_CERT_SECCFG_CPU2, TI_CERT_SECCFG_CPU3};
    const uint32_t modes[] = {0, 0x30, 0x0C, 0x03, 0x31};

    for (size_t length = 0; length <= 2049; ++length)
    {
        // New objects for each length, so no image or error list carries over. All six are kept
        // until the cross-CPU analysis below.
        Config configs[2][3];
        for (int source = 0; source < 2; ++source)
        {
            const Bytes& whole = source == 0 ? valid : noise;
            const Bytes part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
            for (int t = 0; t < 3; ++t)
            {
                Config& config = configs[source][t];
                // The two low bits of the length drive the flags: length 5 sets hsFsDevice alone,
                // length 6 ownerCheckWaived alone, length 7 both.
                config.hsFsDevice = (length & 1) != 0;
                config.ownerCheckWaived = (length & 2) != 0;
                EXPECT_EQ(config.loadSecurityConfig(types[t], part), length > 0);
                // The index shifts with the CPU, so the three types see different modes at one
                // length: 2048 % 5 is 3, which gives 0x03, 0x31 and 0 for CPU1, CPU2 and CPU3.
                EXPECT_NO_THROW(exercise(config, modes[(length + static_cast<size_t>(t)) % 5])) << length;
            }
        }
        // The second call passes CPU2 before CPU1 and mixes noise with a valid CPU3 image, so the
        // analysis may not rely on order or on matching sources.
        EXPECT_NO_THROW({
            const std::string a = Config::getCrossCpuAnalysis({configs[0][0], configs[0][1], configs[0][2]});
            const std::string b = Config::getCrossCpuAnalysis({configs[1][1], configs[1][0], configs[0][2]});
            EXPECT_FALSE(a.empty());
            EXPECT_FALSE(b.empty());
        }) << length;
    }
}
