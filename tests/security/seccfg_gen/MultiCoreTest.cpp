// Multi-core builds: each block from its own core's perspective, perspective_core, and the chained CRC.
#include "GeneratorFixtures.h"
#include "security/seccfg/SeccfgFields.h"
#include "security/seccfg/TiC29SecurityConfig.h"

#include <cstdio>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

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

// Rows of a block as "start-end/access/config" for those whose start is in [from, to).
std::string rowsIn(const Bytes& image, uint32_t from, uint32_t to)
{
    std::string out;
    for (int i = 0; i < 64; ++i)
    {
        const auto row = seccfg::readRow(image, i);
        if (row.config == 0x0042 || row.start() < from || row.start() >= to)
            continue;
        char text[64];
        std::snprintf(text, sizeof text, "%s%X-%X/%X/%X", out.empty() ? "" : " ", row.start(), row.end(), row.access,
                      row.config);
        out += text;
    }
    return out;
}

TEST_F(MultiCore, SharedRegionsSitAtTheTopOfTheirPoolWithMirrorsForTheSharers)
{
    ASSERT_TRUE(generate(
        flatProfile({.root = "cross_core = { shared_regions = { { name = 'SH', share_with = { 'CPU3' } },"
                             " { name = 'SL', size_kb = 8, link_rw = 'LINK1', share_with = { 'CPU2' } } } },"})))
        << error;
    const auto images = blocks();
    EXPECT_EQ(rowsIn(images[0], 0x20000000, 0x20200000), "2014F000-2014FFFF/30/2 200FE000-200FFFFF/C/2");
    EXPECT_EQ(rowsIn(images[1], 0x20000000, 0x20200000), "200FE000-200FFFFF/0/2");
    EXPECT_EQ(rowsIn(images[2], 0x20000000, 0x20200000), "2014F000-2014FFFF/0/2");

    const std::string sharer =
        multiCore("").replace(multiCore("").find("CPU3 = { system_links = { { name = 'LINK2'"),
                              std::string("CPU3 = { system_links = { { name = 'LINK2'").size(),
                              "CPU3 = { system_links = { { name = 'LINK2', shared_read = { 'SH' }");
    std::string profile = sharer;
    profile.replace(profile.find("flash_load_size_kb = 16 },"), std::string("flash_load_size_kb = 16 },").size(),
                    "flash_load_size_kb = 16, shared_regions = { { name = 'SH', share_with = { 'CPU3' } } } },");
    ASSERT_TRUE(generate(profile)) << error;
    // CPU3's own block: its LINK2 reads its mirror of the region.
    EXPECT_EQ(rowsIn(blocks()[2], 0x20000000, 0x20200000), "2014F000-2014FFFF/10/2");

    EXPECT_FALSE(generate(
        flatProfile({.root = "cross_core = { shared_regions = { { name = 'SH', share_with = { 'CPU4' } } } },"})));
    EXPECT_EQ(error, "generate: shared_regions \"SH\": invalid sharer core CPU4 (CPU2 and CPU3 only)");
    EXPECT_FALSE(
        generate(flatProfile({.root = "cross_core = { shared_regions = { { name = 'SH', link_rw = 'LINK7' } } },"})));
    EXPECT_EQ(error, "generate: shared_regions \"SH\": link_rw names unknown CPU1 link LINK7");
    EXPECT_FALSE(generate(flatProfile({.modules = "{ name = 'M', shared_rw = { 'Nope' } }"})));
    EXPECT_EQ(error,
              "generate: CPU1: shared_rw/shared_read names unknown shared region \"Nope\" (no CPU1 shared_regions "
              "entry has that name)");
}

} // namespace
