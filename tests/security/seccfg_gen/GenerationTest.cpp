// Whole generations: the flat worked example through the SECCFG reader and its explanation, and the
// three blocks of a build.
#include "GeneratorFixtures.h"
#include "security/seccfg/SeccfgDebugPassword.h"
#include "security/seccfg/SeccfgFields.h"
#include "security/seccfg/TiC29SecurityConfig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

class Generation : public GeneratorTest, public ::testing::Test
{
protected:
    // Runs the engine alone: the reflash guard is not part of these checks.
    bool generate(const std::string& profile)
    {
        const bool ok = generator.engine().generate(profile, false);
        error = generator.engine().errorText();
        return ok;
    }
    std::string error;
};

struct Row
{
    uint32_t start, end, access;
    uint16_t config;
};

TEST_F(Generation, TheMinimalFlatProfileGivesTheSixRowsAndValidates)
{
    ASSERT_TRUE(generate(flatProfile())) << error;
    const Bytes& cpu1 = generator.engine().cpu1;
    ASSERT_EQ(cpu1.size(), 2048u);
    const std::vector<Row> expected = {
        {0x10000000, 0x10000FFF, 0x4, 0x0002},  // APR_RESERVED_sign_CPU1
        {0x10001000, 0x10010FFF, 0x0, 0x0082},  // CPU1_LINK2_codeFlash: LINKID 2, execute
        {0x10011000, 0x10014FFF, 0x0, 0x0002},  // APR_FlashLoad_CPU1
        {0x30200000, 0x30208FFF, 0x30, 0x0002}, // CPU_SYS_REGS .. PER_CFG_REGS_WD_REGS
        {0x60080000, 0x60080FFF, 0x30, 0x0002}, // DCC1_REGS
        {0x6008C000, 0x600A0FFF, 0x30, 0x0002}, // ERR_AGG_REGS .. ESM_SAFETY_AGG_REGS
    };
    for (size_t i = 0; i < expected.size(); ++i)
    {
        const auto row = seccfg::readRow(cpu1, static_cast<int>(i));
        EXPECT_EQ(row.start(), expected[i].start) << i;
        EXPECT_EQ(row.end(), expected[i].end) << i;
        EXPECT_EQ(row.access, expected[i].access) << i;
        EXPECT_EQ(row.config, expected[i].config) << i;
    }
    for (int i = 6; i < 64; ++i)
        EXPECT_EQ(seccfg::readRow(cpu1, i).config, 0x0042) << i;

    EXPECT_EQ(TiC29SecurityConfig::read32(cpu1, TiC29SecurityConfig::WEPROT_FLC1_B0), 0x001FFFFFu);
    for (size_t offset : {TiC29SecurityConfig::WEPROT_FLC1_B0 + 8, TiC29SecurityConfig::WEPROT_FLC1_B2,
                          TiC29SecurityConfig::WEPROT_FLC1_B2 + 8, TiC29SecurityConfig::WEPROT_FLC2_B0,
                          TiC29SecurityConfig::WEPROT_FLC2_B0 + 8, TiC29SecurityConfig::WEPROT_FLC2_B2,
                          TiC29SecurityConfig::WEPROT_FLC2_B2 + 8})
        EXPECT_EQ(TiC29SecurityConfig::read32(cpu1, offset), 0u) << offset;
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(cpu1[TiC29SecurityConfig::STACK_CFG + i], 1) << i;
    for (size_t i = 0; i < 13; ++i)
        EXPECT_EQ(cpu1[TiC29SecurityConfig::LINK_CFG + i], 2) << i;

    TiC29SecurityConfig config;
    ASSERT_TRUE(config.loadSecurityConfig(TI_CERT_SECCFG_CPU1, cpu1)) << config.lastError;
    // The example grants LINK1 nothing but the signature row, so the reader's LINK1 rules are all it
    // reports: the encoding itself (CRC, owners, debug, boot, stacks and links) passes.
    // The example's SSU mode is 3 and it grants LINK1 only the signature row, so the reader names every
    // other region LINK1 needs in modes 2 and 3; nothing else in the encoding (CRC, owners, debug, boot,
    // stacks, links) draws a finding.
    config.validateSecurityConfig(0);
    EXPECT_EQ(config.errors, (std::vector<std::string>{"SECCFG-ERROR: Necessary APR for 0x30226000 not defined",
                                                       "SECCFG-ERROR: Necessary APR for 0x30227000 not defined",
                                                       "SECCFG-ERROR: Necessary APR for 0x302c0000 not defined",
                                                       "SECCFG-ERROR: Necessary APR for 0x60080000 not defined",
                                                       "SECCFG-ERROR: Necessary APR for 0x6008c000 not defined",
                                                       "SECCFG-ERROR: Necessary APR for 0x60090000 not defined"}));
    const SecurityExplanation explanation = config.explainSecurityConfig();
    EXPECT_FALSE(explanation.summary.empty());
    EXPECT_EQ(explanation.reflash_paths.size(), 2u);

    // Granting LINK1 those regions (the HSM mailbox and IPC channels, DCC1, the error aggregator and its ESM)
    // leaves the reader nothing to report.
    ASSERT_TRUE(generate(flatProfile(
        {.link1 = ", periphs_rw = { '@hsm_flasher', 'DCC1_REGS', 'ERR_AGG_REGS', 'ESM_CPU1_REGS' }"})))
        << error;
    TiC29SecurityConfig granted;
    ASSERT_TRUE(granted.loadSecurityConfig(TI_CERT_SECCFG_CPU1, generator.engine().cpu1));
    EXPECT_TRUE(granted.validateSecurityConfig(0)) << granted.lastError;
}

TEST_F(Generation, StacksAndSandboxesShapeTheRowsAndTheTopologyBytes)
{
    // Links: LINK2 2, LINK1 1, SYS 3, A 4, B 5. SYS joins LINK1's stack S1 (LINK1 gains its data), B joins
    // LINK2's stack S2 without giving LINK2 its data, A lives in sandbox SB.
    ASSERT_TRUE(generate(flatProfile({.links = ", { name = 'SYS', rw_data_kb = 4, stack = 'S1' }",
                                      .modules = "{ name = 'A', rw_data_kb = 4 }, "
                                                 "{ name = 'B', rw_data_kb = 4, stack = 'S2', stack_owner_rw = false }",
                                      .stacks = "{ name = 'S1', zone = 2 }, { name = 'S2', stack_mem_kb = 8 }",
                                      .sandboxes = "{ name = 'SB', zone = 3, links = { 'A' } }"})))
        << error;
    const auto& engine = generator.engine();
    const std::vector<Row> ram = {
        {0x200E0000, 0x200E1FFF, 0xC30, 0x0002}, // CPU1_S2_mem (8 kB first): LINK2 and B
        {0x200E2000, 0x200E2FFF, 0x0CC, 0x0002}, // CPU1_SYS_data: SYS and the owner of its stack, LINK1
        {0x200E3000, 0x200E3FFF, 0x0CC, 0x0002}, // CPU1_S1_mem: LINK1 and SYS
        {0x200E4000, 0x200E4FFF, 0x300, 0x0002}, // A_data
        {0x200E5000, 0x200E5FFF, 0xC00, 0x0002}, // B_data: B alone
        {0x200E6000, 0x200E6FFF, 0x300, 0x0002}, // SB_mem: its member A
    };
    for (size_t i = 0; i < ram.size(); ++i)
    {
        const auto row = seccfg::readRow(engine.cpu1, static_cast<int>(i));
        EXPECT_EQ(row.start(), ram[i].start) << i;
        EXPECT_EQ(row.end(), ram[i].end) << i;
        EXPECT_EQ(row.access, ram[i].access) << i;
        EXPECT_EQ(row.config, ram[i].config) << i;
    }
    const auto bytes = [](const Bytes& image, size_t offset, size_t count)
    {
        return std::vector<int>(image.begin() + static_cast<long>(offset),
                                image.begin() + static_cast<long>(offset + count));
    };
    // STACK3 is the sandbox's zone in CPU1's own block; sibling blocks list the zones of S1, S2 and SB.
    EXPECT_EQ(bytes(engine.cpu1, TiC29SecurityConfig::STACK_CFG, 5), (std::vector<int>{3, 1, 1, 1, 1}));
    EXPECT_EQ(bytes(engine.cpu2, TiC29SecurityConfig::STACK_CFG, 5), (std::vector<int>{2, 1, 3, 1, 1}));
    EXPECT_EQ(bytes(engine.cpu3, TiC29SecurityConfig::STACK_CFG, 5), (std::vector<int>{2, 1, 3, 1, 1}));
    // LINK3 (SYS) on stack 1, LINK4 (A) on the sandbox's stack 3, LINK5 (B) on stack 2.
    for (const Bytes* block : {&engine.cpu1, &engine.cpu2, &engine.cpu3})
        EXPECT_EQ(bytes(*block, TiC29SecurityConfig::LINK_CFG, 13),
                  (std::vector<int>{1, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}));

    TiC29SecurityConfig config;
    ASSERT_TRUE(config.loadSecurityConfig(TI_CERT_SECCFG_CPU1, engine.cpu1));
    config.validateSecurityConfig(0);
    EXPECT_THAT(config.errors, ::testing::Each(::testing::HasSubstr("Necessary APR for 0x")));

    // A sandbox member that is no link, and a pinned sandbox memory on a used unit.
    EXPECT_FALSE(generate(flatProfile({.sandboxes = "{ name = 'SB', links = { 'Ghost' } }"})));
    EXPECT_EQ(withoutPosition(error),
              "generate: CPU1 sandbox \"SB\": unknown link \"Ghost\" (no system link or module has that name)");
    EXPECT_FALSE(generate(flatProfile({.modules = "{ name = 'A', rw_data_kb = 4, fixed_addresses = { dataAPR_RW = "
                                                  "0x200E0000 } }",
                                       .sandboxes = "{ name = 'SB', links = { 'A' }, fixed_address = 0x200E0000 }"})));
    EXPECT_EQ(withoutPosition(error),
              "generate: ram: SB.fixed_address cannot claim 0x200E0000 (not a free unit-aligned RAM range)");
}

TEST_F(Generation, AFlatProfileGivesThreeBlocksWithTheChainedCrcAndTheSamePolicy)
{
    ASSERT_TRUE(generate(flatProfile())) << error;
    const auto& engine = generator.engine();
    ASSERT_EQ(engine.cpu2.size(), 2048u);
    ASSERT_EQ(engine.cpu3.size(), 2048u);
    for (const Bytes* block : {&engine.cpu2, &engine.cpu3})
    {
        for (int i = 0; i < 64; ++i)
            EXPECT_EQ(seccfg::readRow(*block, i).config, 0x0042) << i;
        // Everything from the WEPROT bytes on but the CRC is the build's one policy.
        EXPECT_TRUE(std::equal(block->begin() + 0x600, block->begin() + 0x7F4, engine.cpu1.begin() + 0x600));
    }
    const uint32_t crc1 = TiC29SecurityConfig::read32(engine.cpu1, TiC29SecurityConfig::SECCFG_CRC);
    const uint32_t crc2 = TiC29SecurityConfig::read32(engine.cpu2, TiC29SecurityConfig::SECCFG_CRC);
    EXPECT_NE(crc1, crc2);
    // A CPU3 block validates against the build's SSU mode apart from the CRC, which only CPU1 checks.
    TiC29SecurityConfig config;
    ASSERT_TRUE(config.loadSecurityConfig(TI_CERT_SECCFG_CPU3, engine.cpu3));
    EXPECT_TRUE(config.validateSecurityConfig(TiC29SecurityConfig::SSUMODE_3)) << config.lastError;
}

TEST_F(Generation, TheStoredCrcsFollowZlibsContinuation)
{
    for (const std::string& root : {std::string(), std::string("disable_aprs = { 'CPU1_LINK2_codeFlash' },")})
    {
        ASSERT_TRUE(generate(flatProfile({.root = root}))) << error;
        const auto& engine = generator.engine();
        std::vector<Bytes> shadow = {engine.cpu1, engine.cpu2, engine.cpu3};
        // The CRC counts a marked row's DISABLE bit as clear.
        shadow[0][16 + 14] &= static_cast<uint8_t>(~0x40);
        const auto chain = zlibChain(shadow);
        ASSERT_EQ(chain.size(), 3u);
        EXPECT_EQ(TiC29SecurityConfig::read32(engine.cpu1, TiC29SecurityConfig::SECCFG_CRC), chain[0]) << root;
        EXPECT_EQ(TiC29SecurityConfig::read32(engine.cpu2, TiC29SecurityConfig::SECCFG_CRC), chain[1]) << root;
        EXPECT_EQ(TiC29SecurityConfig::read32(engine.cpu3, TiC29SecurityConfig::SECCFG_CRC), chain[2]) << root;
    }
}

TEST_F(Generation, TheDefaultPasswordComesFromTheSetting)
{
    ASSERT_TRUE(generate(flatProfile())) << error;
    for (size_t slot = 0x6C0; slot < 0x7A0; slot += 32)
        for (size_t i = 0; i < 16; ++i)
            ASSERT_EQ(generator.engine().cpu1[slot + i], 0xD2) << slot << " " << i;
}

TEST_F(Generation, AChangedPasswordSettingReachesTheNextGeneration)
{
    const SeccfgDebugPassword previous = engineDefaultDebugPassword();
    SeccfgDebugPassword password{};
    for (size_t i = 0; i < password.size(); ++i)
        password[i] = static_cast<uint8_t>(0x10 + i);
    setEngineDefaultDebugPassword(password);
    const bool ok = generate(flatProfile());
    setEngineDefaultDebugPassword(previous);
    ASSERT_TRUE(ok) << error;
    for (size_t i = 0; i < 16; ++i)
        EXPECT_EQ(generator.engine().cpu1[0x780 + i], 0x10 + i) << i;
}

} // namespace
