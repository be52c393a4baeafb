// Multi-core builds: each block from its own core's perspective, perspective_core, and the chained CRC.
#include "GeneratorFixtures.h"

#include "security/seccfg/SeccfgFields.h"
#include "security/seccfg/TiC29SecurityConfig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Config = TiC29SecurityConfig;

std::string multiCore(const std::string& root = "")
{
    return "return { bank_mode = 2, " + root +
           " cores = { CPU1 = { system_links = { { name = 'LINK2', is_link2 = true, code_flash_kb = 64 },"
           " { name = 'LINK1', is_link1 = true } }, system_stacks = {}, modules = {}, sandboxes = {},"
           " flash_load_size_kb = 16 },"
           " CPU3 = { system_links = { { name = 'LINK2', is_link2 = true, code_flash_kb = 32 },"
           " { name = 'LINK1', is_link1 = true } }, system_stacks = {}, modules = {}, sandboxes = {},"
           " flash_load_size_kb = 8 } } }";
}

class MultiCore : public GeneratorTest, public ::testing::Test
{
protected:
    bool generate(const std::string& profile)
    {
        const bool ok = generator.engine().generate(profile, false);
        error = withoutPosition(generator.engine().errorText());
        return ok;
    }
    std::vector<Bytes> blocks() const
    {
        auto& engine = const_cast<MultiCore*>(this)->generator.engine();
        return {engine.cpu1, engine.cpu2, engine.cpu3};
    }
    std::string error;
};

TEST_F(MultiCore, EachSecondaryBlockComesFromItsOwnPerspective)
{
    ASSERT_TRUE(generate(multiCore())) << error;
    const auto images = blocks();
    // CPU3's block holds CPU3's own table, starting with its signature at its flash base.
    const auto first = seccfg::readRow(images[2], 0);
    EXPECT_EQ(first.start(), 0x10400000u);
    EXPECT_EQ(first.end(), 0x10400FFFu);
    // Owners keep their link only in the CPU1 perspective.
    EXPECT_EQ(seccfg::read16(images[0], Config::ZONE_CFG), 0xC101);
    EXPECT_EQ(seccfg::read16(images[1], Config::ZONE_CFG), 0xC101);
    EXPECT_EQ(seccfg::read16(images[2], Config::ZONE_CFG), 0xC100);
    EXPECT_EQ(seccfg::read16(images[2], Config::SECCFG_UPDATE_CFG), 0xC100);
    // CPU1's table covers CPU3's flash.
    bool cover = false;
    for (int i = 0; i < 64; ++i)
    {
        const auto row = seccfg::readRow(images[0], i);
        cover = cover || (row.start() == 0x10400000u && row.end() == 0x105FFFFFu && row.access == 0);
    }
    EXPECT_TRUE(cover);
    Config config;
    ASSERT_TRUE(config.loadSecurityConfig(TI_CERT_SECCFG_CPU1, images[0]));
    config.validateSecurityConfig(0);
    EXPECT_THAT(config.errors, ::testing::Not(::testing::Contains(::testing::HasSubstr("CRC"))));
}

TEST_F(MultiCore, TheCrcOfEachBlockIsTheOneItsOwnBuildChained)
{
    ASSERT_TRUE(generate(multiCore())) << error;
    const auto images = blocks();
    const auto cpu1Chain = zlibChain(images);
    EXPECT_EQ(Config::read32(images[0], Config::SECCFG_CRC), cpu1Chain[0]);
    EXPECT_EQ(Config::read32(images[1], Config::SECCFG_CRC), cpu1Chain[1]);

    ASSERT_TRUE(generate(multiCore("perspective_core = 'CPU3',"))) << error;
    const auto cpu3Build = blocks();
    EXPECT_EQ(cpu3Build[2], images[2]);
    EXPECT_EQ(seccfg::read16(cpu3Build[0], Config::ZONE_CFG), 0xC100);
    const auto cpu3Chain = zlibChain(cpu3Build);
    EXPECT_EQ(Config::read32(images[2], Config::SECCFG_CRC), cpu3Chain[2]);
    EXPECT_NE(cpu3Chain[2], zlibChain({images[0], images[1], images[2]})[2]);
}

TEST_F(MultiCore, PerspectiveCoreMustBeConfigured)
{
    EXPECT_FALSE(generate(multiCore("perspective_core = 'CPU2',")));
    EXPECT_EQ(error, "generate: perspective_core CPU2 is not a configured core");
    EXPECT_FALSE(generate(flatProfile({.root = "perspective_core = 'CPU3',"})));
    EXPECT_EQ(error, "generate: perspective_core CPU3 is not a configured core");
}

TEST_F(MultiCore, MarksMustNameAPlacedRegion)
{
    EXPECT_FALSE(generate(multiCore("disable_aprs = { 'APR_RESERVED_sign_CPU3', 'Nowhere' },")));
    EXPECT_EQ(error, "generate: disable_aprs: unknown region name Nowhere");
}

} // namespace
