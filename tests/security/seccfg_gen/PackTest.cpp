// Block encoding and the chained CRC, checked through the SECCFG reader and python's zlib.
#include "GeneratorFixtures.h"
#include "security/seccfg/SeccfgFields.h"
#include "security/seccfg/TiC29SecurityConfig.h"

#include <cstdio>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lua.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

// A mode-3 field table with every field of the policy; `extra` is Lua code that edits the table `f`.
const char* kFields = R"(
local pack = require('pack')
local function fields()
  local pw = {}
  for _, name in ipairs(require('layout').PW_NAMES) do pw[name] = string.rep('D2', 16) end
  return { background = 0, apr_mode = 'mode3', aprs = {}, stack = { 1, 1, 1, 1, 1 },
    link = { 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2 },
    weprot = { code = { bank = 1, lock = 1, commit = 1 }, data = { bank = 1, lock = 1, commit = 1 },
               flc = { flc1_b0 = { a = 0x001FFFFF, b = 0 } } },
    owners = { 0xC101, 0xC101, 0xC101, 0xC101 }, passwords = pw,
    debug_cfg = 0x2222, debug_cfg_lock = 0, debug_cfg_commit = 0, hsm_lockout = 0, enable_xtal = 0xFF,
    boot = true, bootpin_config = 0, bootdef_low = 0, bootdef_high = 0, lpost_en = 0x9F, error_sts_pin = 219,
    boot_loader_lock = 0xFF, mpost_en = 3, emu_booten = 1, ramopen_lock = 0xA5, ramopen_commit = 0,
    sect_status = true, sect_update_ctr = true, format_ver = 0, ssu_mode = 0x30, upp_revision = 0, crc = true }
end
local function row(start, last, access, linkid, more)
  local apr = { start = start, ['end'] = last, access = access, linkid = linkid }
  for k, v in pairs(more or {}) do apr[k] = v end
  return apr
end
)";

// Calls the Lua pack module directly, without the allocator or the profile checks, so a test
// controls the exact rows and fields that are encoded.
class Pack : public GeneratorTest, public ::testing::Test
{
protected:
    // Runs `code` after kFields; it returns blocks (strings) or raises. Throws with the Lua message.
    std::vector<Bytes> blocks(const std::string& code)
    {
        lua_State* state = generator.engine().interpreter();
        const int top = lua_gettop(state);
        // Helpers and test code form one chunk, because pack, fields and row are Lua locals and
        // would be out of scope in a second one.
        const std::string chunk = std::string(kFields) + code;
        std::vector<Bytes> out;
        std::string error;
        // LUA_MULTRET keeps the number of results open: whatever lies above the old top is one
        // block each, so a test may return one image or three.
        if (luaL_loadbufferx(state, chunk.data(), chunk.size(), "=test", "t") != LUA_OK ||
            lua_pcall(state, 0, LUA_MULTRET, 0) != LUA_OK)
            error = lua_isstring(state, -1) ? lua_tostring(state, -1) : "?";
        else
            for (int i = top + 1; i <= lua_gettop(state); ++i)
            {
                size_t size = 0;
                // A block contains zero bytes, so the length must come from Lua and not from a
                // terminator. The bytes are copied while the value is still on the stack, which is
                // what keeps the pointer valid.
                const char* text = lua_tolstring(state, i, &size);
                out.emplace_back(text, text + size);
            }
        lua_settop(state, top);
        // Thrown after the stack has been restored, so a test that expects a failure can go on
        // using the interpreter.
        if (!error.empty())
            throw std::runtime_error(error);
        return out;
    }

    std::string failure(const std::string& code)
    {
        try
        {
            blocks(code);
        }
        catch (const std::exception& e)
        {
            return e.what();
        }
        return "(no error)";
    }
};

std::vector<std::string> findings(const Bytes& image, TiC29SecurityConfig::CertificateType type, uint32_t mode)
{
    TiC29SecurityConfig config;
    // A block that cannot be loaded is turned into a finding of its own; otherwise an empty list
    // could be mistaken for a valid block.
    if (!config.loadSecurityConfig(type, image))
        return {"load failed: " + config.lastError};
    config.validateSecurityConfig(mode);
    return config.errors;
}

TEST_F(Pack, ModeOneBlockReadsBackWithItsFieldsAndAValidCrc)
{
    // pack returns the image and the CRC state. The extra parentheses cut that to the image;
    // without them the state would arrive as a second block.
    const auto out = blocks("return (pack.pack(fields()))");
    ASSERT_EQ(out.size(), 1u);
    const Bytes& image = out[0];
    ASSERT_EQ(image.size(), 2048u);
    EXPECT_THAT(findings(image, TI_CERT_SECCFG_CPU1, 0), ::testing::IsEmpty());

    // With an empty aprs list the 64 slots are still written, each as a fill row with config
    // 0x0042 and zero in the other words.
    for (int row = 0; row < 64; ++row)
    {
        const auto apr = seccfg::readRow(image, row);
        EXPECT_EQ(apr.config, 0x0042) << row;
        EXPECT_EQ(apr.word0 | apr.word1 | apr.access, 0u) << row;
    }
    // Slots are 16 bytes long, so this is the range from byte 1024 up to 1536, directly behind the
    // 64 rows, and it must stay zero.
    for (size_t i = 64 * 16; i < 96 * 16; ++i)
        ASSERT_EQ(image[i], 0) << i;
    EXPECT_EQ(TiC29SecurityConfig::read32(image, TiC29SecurityConfig::WEPROT_FLC1_B0), 0x001FFFFFu);
    EXPECT_EQ(image[TiC29SecurityConfig::WEPROT_FLC1_B0 + 6], 1);
    // The field table has an entry for flc1_b0 but none for flc2_b2, so this word remains zero.
    EXPECT_EQ(TiC29SecurityConfig::read32(image, TiC29SecurityConfig::WEPROT_FLC2_B2), 0u);
    EXPECT_EQ(seccfg::read16(image, TiC29SecurityConfig::ZONE_CFG), 0xC101);
    EXPECT_EQ(seccfg::read16(image, TiC29SecurityConfig::DEBUG_CFG), 0x2222);
    EXPECT_EQ(TiC29SecurityConfig::read32(image, TiC29SecurityConfig::SSU_MODE), 0x30u);
    EXPECT_EQ(TiC29SecurityConfig::read32(image, 0x7C0), 0xFFFFFFFFu);
    for (size_t i = 0; i < 16; ++i)
        EXPECT_EQ(image[0x780 + i], 0xD2) << i;
}

TEST_F(Pack, UsedRowsCarryTheirWordsAndFillRowsTakeTheUnusedMarks)
{
    const auto image = blocks(R"(
local f = fields()
f.aprs = { row(0x10000000, 0x10000FFF, 0x4, 2),
           row(0x10001000, 0x10010FFF, 0, 5, { xe = true, apilink = 7, apilinke = true, lock = true, commit = true }) }
f.unused_lock = true
f.unused_commit = true
return (pack.pack(f)))")[0];
    const auto first = seccfg::readRow(image, 0);
    // Addresses are stored by 4 kB page: the end 0x10000FFF loses its low twelve bits, and a
    // region of one page therefore has equal start and end words.
    EXPECT_EQ(first.word0, 0x10000000u);
    EXPECT_EQ(first.word1, 0x10000000u);
    EXPECT_EQ(first.access, 0x4u);
    EXPECT_EQ(first.config, 0x0002);
    const auto second = seccfg::readRow(image, 1);
    EXPECT_EQ(second.word0, 0x10001001u);
    EXPECT_EQ(second.word1, 0x10010001u);
    // The config word is a sum of fields: 0x4000 for apilinke, 0x700 for apilink 7, 0x80 for xe
    // and 5 for the link id. Lock and commit do not appear in it; they occupy the lowest bits of
    // the two address words, hence 0x10001001 and 0x10010001. The reader's end() must mask that
    // bit and add the page back to give 0x10010FFF.
    EXPECT_EQ(second.config, 0x4785);
    EXPECT_EQ(second.end(), 0x10010FFFu);
    // Two rows are used, so fill starts at row 2. unused_lock and unused_commit set the lowest bit
    // of the address words there, while row 0, which asked for neither mark, keeps them clear.
    for (int row = 2; row < 64; ++row)
    {
        const auto fill = seccfg::readRow(image, row);
        EXPECT_EQ(fill.word0, 1u) << row;
        EXPECT_EQ(fill.word1, 1u) << row;
        EXPECT_EQ(fill.config, 0x0042) << row;
    }
    EXPECT_EQ(seccfg::readRow(image, 64).word0, 0u);
}

TEST_F(Pack, PasswordsAreStoredPairReversedAndMalformedOnesFail)
{
    const auto image = blocks(R"(
local f = fields()
f.passwords.zone2_fdbg = '00112233445566778899AABBCCDDEEFF'
return (pack.pack(f)))")[0];
    // The last hex pair is stored first: byte 0 is FF, byte 1 is EE, and byte 15 is 00. Using
    // sixteen different pairs makes a wrong order visible, which a repeated pair would hide.
    for (size_t i = 0; i < 16; ++i)
        EXPECT_EQ(image[0x720 + i], static_cast<uint8_t>(0xFF - 0x11 * i)) << i;
    for (size_t i = 16; i < 32; ++i)
        EXPECT_EQ(image[0x720 + i], 0) << i;
    // One password has the wrong length and the other has the right length with a character
    // outside the hex digits; both must give the same message.
    EXPECT_THAT(failure("local f = fields(); f.passwords.c29 = string.rep('A', 31); return (pack.pack(f))"),
                ::testing::HasSubstr("c29 must be 32 hex characters"));
    EXPECT_THAT(failure("local f = fields(); f.passwords.c29 = string.rep('G', 32); return (pack.pack(f))"),
                ::testing::HasSubstr("c29 must be 32 hex characters"));
}

TEST_F(Pack, MoreThanSixtyFourRowsOverflow)
{
    // Exactly 64 rows is the highest accepted count. The loop puts row i on its own page, so the
    // last one starts at 0x20040000, and the 65-row case differs from this one by a single row.
    EXPECT_NO_THROW(blocks(R"(
local f = fields()
for i = 1, 64 do f.aprs[i] = row(0x20000000 + i * 0x1000, 0x20000FFF + i * 0x1000, 0, 2) end
return (pack.pack(f)))"));
    EXPECT_EQ(failure(R"(
local f = fields()
for i = 1, 65 do f.aprs[i] = row(0x20000000 + i * 0x1000, 0x20000FFF + i * 0x1000, 0, 2) end
return (pack.pack(f)))"),
              "APR table overflow: 65 regions exceed the 64 APR slots");
}

TEST_F(Pack, TheCrcChainsAcrossTheBlocksOfABuild)
{
    // The state is nil for the first block, which starts the chain, and each later block receives
    // what the previous pack call returned. The second row moves by one page per block, so the
    // three images differ and a mix-up of blocks would change the CRCs.
    const auto images = blocks(R"(
local out, state = {}, nil
for i = 1, 3 do
  local f = fields()
  f.aprs = { row(0x10000000, 0x10000FFF, 0x4, 2), row(0x20100000 + i * 0x1000, 0x20100FFF + i * 0x1000, 0x30, 2) }
  f.crc_state = state
  out[i], state = pack.pack(f)
end
return out[1], out[2], out[3])");
    ASSERT_EQ(images.size(), 3u);
    const auto chain = zlibChain(images);
    ASSERT_EQ(chain.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(TiC29SecurityConfig::read32(images[i], TiC29SecurityConfig::SECCFG_CRC), chain[i]) << i;
    // Only the first block's CRC is the plain CRC of its own bytes, which the reader checks.
    EXPECT_THAT(findings(images[0], TI_CERT_SECCFG_CPU1, 0), ::testing::IsEmpty());
    EXPECT_NE(chain[1], TiC29SecurityConfig::calculateCrc32(images[1], seccfg::imageCrcRegions()));
}

TEST_F(Pack, ADisabledUsedRowCountsAsClearInTheCrcWhileFillRowsCountAsStored)
{
    // Both images come from the same table, packed with and without the disable mark on its one
    // used row. Their stored config words differ by bit 0x40, yet the CRC field must be equal.
    const auto images = blocks(R"(
local f = fields()
f.aprs = { row(0x10000000, 0x10000FFF, 0x4, 2, { disable = true }) }
local marked = pack.pack(f)
f.aprs[1].disable = nil
local plain = pack.pack(f)
return marked, plain)");
    const Bytes& marked = images[0];
    const Bytes& plain = images[1];
    EXPECT_EQ(seccfg::readRow(marked, 0).config, 0x0042);
    EXPECT_EQ(TiC29SecurityConfig::read32(marked, TiC29SecurityConfig::SECCFG_CRC),
              TiC29SecurityConfig::read32(plain, TiC29SecurityConfig::SECCFG_CRC));
    // The CRC of the stored bytes, as the reader computes it, differs: the reader reports the mismatch.
    EXPECT_THAT(findings(marked, TI_CERT_SECCFG_CPU1, 0), ::testing::Contains(::testing::HasSubstr("CRC mismatch")));
    Bytes shadow = marked;
    // Byte 14 is the low byte of row 0's config word. Clearing 0x40 turns 0x42 into 0x02, which
    // gives the bytes the CRC was really computed over.
    shadow[14] &= static_cast<uint8_t>(~0x40);
    EXPECT_EQ(TiC29SecurityConfig::read32(marked, TiC29SecurityConfig::SECCFG_CRC), zlibChain({shadow})[0]);
    // The 63 fill rows also carry bit 0x40, and here they are hashed exactly as stored. Clearing
    // the bit in the whole table would therefore give a wrong CRC.
    EXPECT_EQ(TiC29SecurityConfig::read32(plain, TiC29SecurityConfig::SECCFG_CRC), zlibChain({plain})[0]);
}

TEST_F(Pack, OnlyTheFieldsPresentAreWritten)
{
    // No field has a default in pack: rows, owners and even the CRC are left out when the table
    // lacks them, and the 2048 bytes keep the background value.
    const auto image = blocks("return (pack.pack({ background = 0xAB }))")[0];
    EXPECT_EQ(image, Bytes(2048, 0xAB));
}

} // namespace
