// The policy fields of generated blocks: SSU modes, marks, update owners, passwords and boot words.
#include "GeneratorFixtures.h"
#include "security/seccfg/SeccfgFields.h"
#include "security/seccfg/TiC29SecurityConfig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;
using Config = TiC29SecurityConfig;

// Checks how profile options for SSU modes, debug gates, passwords, row marks, write protection,
// update owners and boot end up as bytes in CPU1's generated block. A test passes ProfileParts to
// cpu1(), which runs the engine and returns the block, or to error(), which returns the failure
// text for an exact comparison. A failed run gives an empty vector from cpu1(), so the check for
// 2048 bytes has to come before any indexing. Two tests also load the block into the reader, to
// compare its view of the CRC with the stored one.
class Encoding : public GeneratorTest, public ::testing::Test
{
protected:
    // CPU1's block of flatProfile(parts), engine only; an error fails the calling test.
    Bytes cpu1(const ProfileParts& parts)
    {
        if (!generator.engine().generate(flatProfile(parts), false))
        {
            // ADD_FAILURE records the error without leaving the function; the ASSERT macros cannot
            // be used here because they need a void return type.
            ADD_FAILURE() << generator.engine().errorText();
            return {};
        }
        return generator.engine().cpu1;
    }
    std::string error(const ProfileParts& parts)
    {
        // An unexpected success yields a text that matches no expected message, so the comparison
        // in the test fails visibly.
        if (generator.engine().generate(flatProfile(parts), false))
            return "(no error)";
        return withoutPosition(generator.engine().errorText());
    }
};

// Walks seven slots, 0x6C0 to 0x780 in steps of 32, and compares the first 16 bytes of each. The
// last byte read is 0x78F, so the image must be at least 0x790 bytes long.
bool allDefaultPasswords(const Bytes& image)
{
    for (size_t slot = 0x6C0; slot < 0x7A0; slot += 32)
        for (size_t i = 0; i < 16; ++i)
            if (image[slot + i] != 0xD2)
                return false;
    return true;
}

TEST_F(Encoding, SsuModeOneWritesOnlyFillRowsAndTheOpenDebugWord)
{
    // The zone1 mode is set on purpose: in SSU mode 1 it must leave no trace, so the debug word
    // still reads 0x2222.
    const Bytes image = cpu1({.root = "ssu_mode = 1, debug = { zone1 = { mode = 'cpu' } },"});
    ASSERT_EQ(image.size(), 2048u);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(seccfg::readRow(image, i).config, 0x0042) << i;
    EXPECT_EQ(Config::read32(image, Config::SSU_MODE), 0x30u);
    EXPECT_EQ(seccfg::read16(image, Config::DEBUG_CFG), 0x2222);
    EXPECT_TRUE(allDefaultPasswords(image));
}

TEST_F(Encoding, SsuModeTwoIgnoresTheDebugModesAndTheirPasswords)
{
    // Both the mode and the well-formed password differ from the defaults, so either one leaking
    // into the block would show up in the checks below.
    const Bytes image = cpu1({.root = "ssu_mode = 2, debug = { zone1 = { mode = 'disable', "
                                      "partial_password = '00112233445566778899AABBCCDDEEFF' } },"});
    ASSERT_EQ(image.size(), 2048u);
    EXPECT_EQ(Config::read32(image, Config::SSU_MODE), 0x0Cu);
    EXPECT_EQ(seccfg::read16(image, Config::DEBUG_CFG), 0x2222);
    EXPECT_TRUE(allDefaultPasswords(image));
}

TEST_F(Encoding, ModeThreeEncodesGatesAndStoresConfiguredPasswordsPairReversed)
{
    const Bytes image = cpu1({.root = "debug = { c29 = { mode = 'cpu' }, zone2 = { mode = 'disable' }, "
                                      "zone1 = { full_password = '00112233445566778899AABBCCDDEEFF' } },"});
    ASSERT_EQ(image.size(), 2048u);
    // One hex digit per gate: the lowest is c29, 1 for 'cpu', and the third is zone2, 4 for
    // 'disable'. The two gates without a configured mode stay at 2.
    EXPECT_EQ(seccfg::read16(image, Config::DEBUG_CFG), 0x2421);
    for (size_t i = 0; i < 16; ++i)
    {
        // The hex pairs are stored last to first: byte 0 is 0xFF, byte 1 is 0xEE and byte 15 is
        // 0x00. The neighbouring slot at 0x6C0 keeps its default, since just the full password was
        // given.
        EXPECT_EQ(image[0x6E0 + i], static_cast<uint8_t>(0xFF - 0x11 * i)) << i;
        EXPECT_EQ(image[0x6C0 + i], 0xD2) << i;
    }
}

TEST_F(Encoding, MalformedPasswordsFailWithoutEchoingTheValue)
{
    // One character short of the required 32. SSU mode 2 ignores passwords when it writes the
    // block, yet a malformed one still stops the generation.
    const std::string almost(31, 'A');
    const std::string message =
        error({.root = "ssu_mode = 2, debug = { zone3 = { partial_password = '" + almost + "' } },"});
    EXPECT_EQ(message,
              "generate: debug: zone3.partial_password password must be 32 hex chars (128-bit), got 31 characters");
    EXPECT_EQ(message.find(almost), std::string::npos);
    // For a value that is no string the message names its type, so 42 itself does not appear
    // either.
    EXPECT_EQ(error({.root = "debug = { c29 = { password = 42 } },"}),
              "generate: debug: c29.password password must be 32 hex chars (128-bit), got a number");
    EXPECT_EQ(error({.root = "debug = { c29 = { mode = 'open' } },"}),
              "generate: debug: invalid mode open (expected \"cpu\", \"password\" or \"disable\")");
}

TEST_F(Encoding, MarksSetTheirBitsAndTheReaderSeesTheDisableMarkInItsCrc)
{
    const Bytes image =
        cpu1({.root = "disable_aprs = { 'APR_FlashLoad_CPU1' }, lock_aprs = { 'APR_RESERVED_sign_CPU1' }, "
                      "commit_aprs = { 'APR_RESERVED_sign_CPU1' }, lock_unused_aprs = true,"});
    ASSERT_EQ(image.size(), 2048u);
    // The lock mark is bit 0 of the start word and the commit mark bit 0 of the end word, so
    // 0x10000000 becomes 0x10000001 in both.
    EXPECT_EQ(seccfg::readRow(image, 0).word0, 0x10000001u);
    EXPECT_EQ(seccfg::readRow(image, 0).word1, 0x10000001u);
    // Row 2 is APR_FlashLoad_CPU1; the disable mark adds 0x40 to its usual 0x0002.
    EXPECT_EQ(seccfg::readRow(image, 2).config, 0x0042);
    for (int i = 6; i < 64; ++i)
    {
        EXPECT_EQ(seccfg::readRow(image, i).word0, 1u) << i;
        EXPECT_EQ(seccfg::readRow(image, i).word1, 0u) << i;
    }
    EXPECT_EQ(seccfg::readRow(image, 64).word0, 0u);
    Config config;
    ASSERT_TRUE(config.loadSecurityConfig(TI_CERT_SECCFG_CPU1, image));
    config.validateSecurityConfig(0);
    // The stored CRC counts the disable bit as clear while the reader sums the bytes as they
    // stand, so a mismatch is the expected result here.
    EXPECT_THAT(config.errors, ::testing::Contains(::testing::HasSubstr("CPU1 CRC mismatch")));
}

TEST_F(Encoding, UnusedSlotMarksReachEveryFillRowAndNoPhysicalRowBeyond)
{
    // Fourteen extra regions bring the table to 20 used rows.
    std::string extras = "extra_aprs = {";
    for (int i = 0; i < 14; ++i)
        extras += "{ name = 'X" + std::to_string(i) + "', type = 'Data' },";
    extras += "},";
    struct Marks
    {
        const char* flags;
        uint32_t word0, word1;
    };
    // The last case shows that the flags must be the boolean true: 1 and 'yes' are accepted
    // without an error but set no mark.
    for (const Marks& marks : {Marks{"lock_unused_aprs = true,", 1, 0}, Marks{"commit_unused_aprs = true,", 0, 1},
                               Marks{"lock_unused_aprs = true, commit_unused_aprs = true,", 1, 1},
                               Marks{"lock_unused_aprs = 1, commit_unused_aprs = 'yes',", 0, 0}})
    {
        const Bytes image = cpu1({.root = extras + marks.flags});
        ASSERT_EQ(image.size(), 2048u) << marks.flags;
        for (int i = 0; i < 20; ++i)
        {
            EXPECT_NE(seccfg::readRow(image, i).config, 0x0042) << marks.flags << " " << i;
            // Bit 0 must stay clear in the used rows, because the unused-slot flags may not lock
            // or commit a real region.
            EXPECT_EQ(seccfg::readRow(image, i).word0 & 1, 0u) << marks.flags << " " << i;
            EXPECT_EQ(seccfg::readRow(image, i).word1 & 1, 0u) << marks.flags << " " << i;
        }
        for (int i = 20; i < 64; ++i)
        {
            EXPECT_EQ(seccfg::readRow(image, i).config, 0x0042) << marks.flags << " " << i;
            EXPECT_EQ(seccfg::readRow(image, i).word0, marks.word0) << marks.flags << " " << i;
            EXPECT_EQ(seccfg::readRow(image, i).word1, marks.word1) << marks.flags << " " << i;
        }
        // Rows 64 to 95 lie at bytes 0x400 to 0x5FF, past the 64 usable slots, and must stay zero
        // whatever the flags say.
        for (size_t offset = 64 * 16; offset < 96 * 16; ++offset)
            ASSERT_EQ(image[offset], 0) << marks.flags << " " << offset;
        // The marks are stored bytes, so the reader's CRC agrees.
        Config config;
        ASSERT_TRUE(config.loadSecurityConfig(TI_CERT_SECCFG_CPU1, image));
        config.validateSecurityConfig(0);
        // Findings about regions missing from the profile are allowed; just a CRC complaint would
        // fail the test.
        EXPECT_THAT(config.errors, ::testing::Not(::testing::Contains(::testing::HasSubstr("CRC"))));
    }
}

TEST_F(Encoding, WeprotRegistersLockAndCommitAtZero)
{
    // An empty profile gives the baseline, where 1 means not locked or not committed. Naming a
    // register turns its byte to 0.
    const Bytes open = cpu1({});
    ASSERT_EQ(open.size(), 2048u);
    // Bank bytes, then lock and commit, for the code and the data banks; each FLC block keeps its lock at +6
    // and its commit at +7.
    const size_t code = 0x668, data = 0x66C;
    const size_t flc[] = {Config::WEPROT_FLC1_B0, Config::WEPROT_FLC1_B2, Config::WEPROT_FLC2_B0,
                          Config::WEPROT_FLC2_B2};
    for (size_t offset : {code, code + 1, code + 2, data, data + 1, data + 2})
        EXPECT_EQ(open[offset], 1) << offset;
    for (size_t block : flc)
    {
        EXPECT_EQ(open[block + 6], 1) << block;
        EXPECT_EQ(open[block + 7], 1) << block;
    }
    const Bytes image =
        cpu1({.root = "weprot = { lock_registers = { 'WEPROT_CODE_BANKS', 'WEPROT_FLC1_B2' }, "
                      "commit_registers = { 'WEPROT_DATA_BANKS', 'WEPROT_FLC1_B0', 'WEPROT_FLC2_B2' } },"});
    ASSERT_EQ(image.size(), 2048u);
    EXPECT_EQ(image[code], 1);
    EXPECT_EQ(image[code + 1], 0);
    EXPECT_EQ(image[code + 2], 1);
    EXPECT_EQ(image[data], 1);
    EXPECT_EQ(image[data + 1], 1);
    EXPECT_EQ(image[data + 2], 0);
    // Same order as flc. Locking WEPROT_FLC1_B2 clears locks[1]; committing WEPROT_FLC1_B0 and
    // WEPROT_FLC2_B2 clears commits[0] and commits[3]. Lock and commit are independent of each
    // other.
    const int locks[] = {1, 0, 1, 1}, commits[] = {0, 1, 1, 0};
    for (size_t i = 0; i < 4; ++i)
    {
        EXPECT_EQ(image[flc[i] + 6], locks[i]) << i;
        EXPECT_EQ(image[flc[i] + 7], commits[i]) << i;
    }
    // The protection words are derived from the flash placement alone.
    EXPECT_EQ(Config::read32(image, Config::WEPROT_FLC1_B0), 0x001FFFFFu);

    EXPECT_EQ(error({.root = "weprot = { lock_registers = { 'WEPROT_FLC3_B0' } },"}),
              "generate: weprot.lock_registers: unknown register WEPROT_FLC3_B0 (expected WEPROT_CODE_BANKS, "
              "WEPROT_DATA_BANKS or WEPROT_FLC{1,2}_B{0,2})");
    // A valid name before the bad entry does not hide it, and a number is reported like an unknown
    // name.
    EXPECT_EQ(error({.root = "weprot = { commit_registers = { 'WEPROT_CODE_BANKS', 7 } },"}),
              "generate: weprot.commit_registers: unknown register 7 (expected WEPROT_CODE_BANKS, "
              "WEPROT_DATA_BANKS or WEPROT_FLC{1,2}_B{0,2})");
    EXPECT_EQ(error({.root = "weprot = { lock_registers = 'WEPROT_CODE_BANKS' },"}),
              "generate: weprot.lock_registers must be an array of register names");
}

TEST_F(Encoding, UpdateOwnerWords)
{
    const Bytes image = cpu1({.root = "route = 'hs-fs', update_owners = { zone1 = { cpu = 'CPU-HSM', link = 'LINK2' }, "
                                      "zone2 = { enable = false }, zone3 = { cpu = 'CPU3', link = 'LINK7' } },"});
    ASSERT_EQ(image.size(), 2048u);
    // The top digit is C for an enabled zone and 3 for a disabled one, the next digit is the CPU,
    // with 0 for CPU-HSM, and the low byte is the link. Thus CPU3 with LINK7 gives 0xC307.
    EXPECT_EQ(seccfg::read16(image, Config::ZONE_CFG), 0xC002);
    // Without a cpu or link, zone2 falls back to 1 for both, even when disabled.
    EXPECT_EQ(seccfg::read16(image, Config::ZONE_CFG + 2), 0x3101);
    EXPECT_EQ(seccfg::read16(image, Config::ZONE_CFG + 4), 0xC307);
    EXPECT_EQ(seccfg::read16(image, Config::SECCFG_UPDATE_CFG), 0xC101);
}

TEST_F(Encoding, CustomBootModes)
{
    const Bytes image = cpu1({.root = "boot = { default_bootmode = false, pin_count = 1 },"});
    ASSERT_EQ(image.size(), 2048u);
    EXPECT_EQ(Config::read32(image, 0x7A8), 0x5AFFFF54u);
    EXPECT_EQ(Config::read32(image, 0x7C8), 0x03020100u);
    EXPECT_EQ(Config::read32(image, 0x7CC), 0u);
    EXPECT_EQ(image[Config::EMU_BOOTEN], 1); // kept enabled by the recoverability default
    EXPECT_EQ(image[0x7AC], 0x9F);
    EXPECT_EQ(image[0x7AD], 219);
    // With the default boot mode the word at 0x7A8 stays zero, so the value above comes from the
    // custom settings.
    const Bytes plain = cpu1({});
    EXPECT_EQ(Config::read32(plain, 0x7A8), 0u);
    // The index in the message counts from 1, as Lua does: '03' passes and the second entry is
    // rejected.
    EXPECT_EQ(error({.root = "boot = { default_bootmode = false, bootdef_codes = { '03', 'XY' } },"}),
              "generate: boot: bootdef_codes[2] must be a 2-hex-digit boot-mode code, got XY");
    EXPECT_EQ(error({.root = "boot = { error_sts_pin = 5 },"}),
              "generate: boot: invalid error_sts_pin 5 (expected 4, 79, 80, 219, 247 or 255)");
}

TEST_F(Encoding, MoreThanSixtyFourRowsOverflow)
{
    std::string extras = "extra_aprs = {";
    // Sixty extra regions on top of the profile's own six make 66, two more than the table holds.
    for (int i = 0; i < 60; ++i)
        extras += "{ name = 'X" + std::to_string(i) + "', type = 'Data' },";
    extras += "},";
    EXPECT_EQ(error({.root = extras}), "generate: APR table overflow: 66 regions exceed the 64 APR slots");
}

} // namespace
