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

// A profile with CPU1 and CPU3 but no CPU2, which several tests depend on. The root text goes in
// before cores, so it must end with a comma. The two cores differ in their sizes, 64 and 16 kB
// against 32 and 8 kB, and the tests below use the differing text to find the right core when they
// splice in more fields.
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

// Rows of a block as "start-end/access/config" for those whose start is in [from, to).
std::string rowsIn(const Bytes& image, uint32_t from, uint32_t to)
{
    std::string out;
    for (int i = 0; i < 64; ++i)
    {
        const auto row = seccfg::readRow(image, i);
        // 0x0042 is the config word of a fill row, and also of a disabled row with link id 2, so
        // both stay out of the text. The range applies to the start alone: a row that starts
        // inside it is listed in full even if it ends beyond it.
        if (row.config == 0x0042 || row.start() < from || row.start() >= to)
            continue;
        // Two addresses and two further words of at most eight hex digits, three separators and a
        // leading space come to 36 characters, so the buffer does not truncate a row.
        char text[64];
        std::snprintf(text, sizeof text, "%s%X-%X/%X/%X", out.empty() ? "" : " ", row.start(), row.end(), row.access,
                      row.config);
        out += text;
    }
    return out;
}

// CPU1 and CPU2; CPU2 runs from RAM (it has no flash bank). Module entries are spliced into each core.
std::string withCpu2(const std::string& root, const std::string& cpu1Modules, const std::string& cpu2Modules)
{
    // The root text needs a trailing comma here too. CPU2 has code_ram_kb in place of
    // code_flash_kb and no flash_load_size_kb, so its LINK2 code competes for RAM with the code of
    // its modules.
    return "return { " + root +
           " cores = { CPU1 = { system_links = { { name = 'LINK2', is_link2 = true, code_flash_kb = 64 },"
           " { name = 'LINK1', is_link1 = true } }, system_stacks = {}, modules = {" +
           cpu1Modules +
           "}, sandboxes = {}, flash_load_size_kb = 16 },"
           " CPU2 = { system_links = { { name = 'LINK2', is_link2 = true, code_ram_kb = 8 },"
           " { name = 'LINK1', is_link1 = true } }, system_stacks = {}, modules = {" +
           cpu2Modules + "}, sandboxes = {} } } }";
}

// Googletest builds a new fixture object for each test, so each test starts with a newly
// initialised generator, while several generate calls inside one test share the same engine.
class MultiCore : public GeneratorTest, public ::testing::Test
{
protected:
    // A core's placed APRs as "name start-end", or the error.
    std::string placed(const std::string& profile, const std::string& core)
    {
        // The profile text begins with return, which Lua accepts only at the end of a block, so it
        // is wrapped in a function of its own. This path stops at the placed model and encodes no
        // blocks. The regions are listed in the order of the model's aprs list, so the expected
        // strings check order as well as addresses. The core name is spliced in as a field name,
        // for example models.cores.CPU2.aprs.
        return withoutPosition(runInEngine(generator, "local function profile() " + profile +
                                                          " end\n"
                                                          "local ok, models = pcall(init.build_models, profile())\n"
                                                          "if not ok then return 'error: ' .. tostring(models) end\n"
                                                          "local out = {}\n"
                                                          "for _, apr in ipairs(models.cores." +
                                                          core +
                                                          ".aprs) do\n"
                                                          "  out[#out + 1] = string.format('%s %X-%X', apr.name, "
                                                          "apr.start, apr['end'])\n"
                                                          "end\n"
                                                          "return table.concat(out, '; ')"));
    }
    bool generate(const std::string& profile)
    {
        const bool ok = generator.engine().generate(profile, false);
        // The text is stored before returning so that an assertion on the result can stream it,
        // and so that failure tests can compare it without the source position.
        error = withoutPosition(generator.engine().errorText());
        return ok;
    }
    std::vector<Bytes> blocks() const
    {
        // The returned vectors are copies, so a test can keep the blocks of one build and compare
        // them with those of a later generate call. The cast is needed because this method is
        // const while the engine is reached through the non-const generator.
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
    // The signature region is one 4 kB page, 0x1000 bytes, at the start of CPU3's flash.
    EXPECT_EQ(first.start(), 0x10400000u);
    EXPECT_EQ(first.end(), 0x10400FFFu);
    // Owners keep their link only in the CPU1 perspective.
    EXPECT_EQ(seccfg::read16(images[0], Config::ZONE_CFG), 0xC101);
    // CPU2 is not configured in this profile, so its block has no perspective of its own and
    // carries the same owner word as CPU1's block. With CPU2 configured the word is 0xC100, as a
    // later test shows.
    EXPECT_EQ(seccfg::read16(images[1], Config::ZONE_CFG), 0xC101);
    EXPECT_EQ(seccfg::read16(images[2], Config::ZONE_CFG), 0xC100);
    EXPECT_EQ(seccfg::read16(images[2], Config::SECCFG_UPDATE_CFG), 0xC100);
    // CPU1's table covers CPU3's flash.
    bool cover = false;
    // The search does not depend on the row's position in the table. The expected cover spans
    // 0x200000 bytes, or 2 MB, far more than the 32 kB of code CPU3 declares, and its access word
    // of 0 grants no link anything.
    for (int i = 0; i < 64; ++i)
    {
        const auto row = seccfg::readRow(images[0], i);
        cover = cover || (row.start() == 0x10400000u && row.end() == 0x105FFFFFu && row.access == 0);
    }
    EXPECT_TRUE(cover);
    Config config;
    ASSERT_TRUE(config.loadSecurityConfig(TI_CERT_SECCFG_CPU1, images[0]));
    config.validateSecurityConfig(0);
    // The reader may report other findings for this profile without failing the test; what matters
    // here is that none of them mentions the CRC.
    EXPECT_THAT(config.errors, ::testing::Not(::testing::Contains(::testing::HasSubstr("CRC"))));
}

TEST_F(MultiCore, TheCrcOfEachBlockIsTheOneItsOwnBuildChained)
{
    ASSERT_TRUE(generate(multiCore())) << error;
    const auto images = blocks();
    // Just the first two values are compared. They cover blocks 1 and 2, which come from the CPU1
    // build, whereas the third block was taken from CPU3's own build and carries the CRC of that
    // chain.
    const auto cpu1Chain = zlibChain(images);
    EXPECT_EQ(Config::read32(images[0], Config::SECCFG_CRC), cpu1Chain[0]);
    EXPECT_EQ(Config::read32(images[1], Config::SECCFG_CRC), cpu1Chain[1]);

    ASSERT_TRUE(generate(multiCore("perspective_core = 'CPU3',"))) << error;
    const auto cpu3Build = blocks();
    // CPU3's block must be byte for byte the same, CRC included, whether CPU1 or CPU3 is the
    // perspective core. The CPU1 block does change with the perspective: its owner word drops from
    // 0xC101 to 0xC100.
    EXPECT_EQ(cpu3Build[2], images[2]);
    EXPECT_EQ(seccfg::read16(cpu3Build[0], Config::ZONE_CFG), 0xC100);
    const auto cpu3Chain = zlibChain(cpu3Build);
    EXPECT_EQ(Config::read32(images[2], Config::SECCFG_CRC), cpu3Chain[2]);
    // Chaining over the three blocks as emitted gives another value for the third. Recomputing the
    // CRC from the final images would therefore break the match with the build that made CPU3's
    // block.
    EXPECT_NE(cpu3Chain[2], zlibChain({images[0], images[1], images[2]})[2]);
}

TEST_F(MultiCore, PerspectiveCoreMustBeConfigured)
{
    // The multi-core profile has CPU1 and CPU3, so CPU2 is refused. The flat profile has no cores
    // table and counts as CPU1 alone, so CPU3 is refused there.
    EXPECT_FALSE(generate(multiCore("perspective_core = 'CPU2',")));
    EXPECT_EQ(error, "generate: perspective_core CPU2 is not a configured core");
    EXPECT_FALSE(generate(flatProfile({.root = "perspective_core = 'CPU3',"})));
    EXPECT_EQ(error, "generate: perspective_core CPU3 is not a configured core");
}

TEST_F(MultiCore, MarksMustNameAPlacedRegion)
{
    // The list mixes one name the generator placed itself with one that does not exist. The
    // message names just the second, which shows that generated regions such as the CPU3 signature
    // can be marked too.
    EXPECT_FALSE(generate(multiCore("disable_aprs = { 'APR_RESERVED_sign_CPU3', 'Nowhere' },")));
    EXPECT_EQ(error, "generate: disable_aprs: unknown region name Nowhere");
}

TEST_F(MultiCore, CpuOneCoversCpuTwosCodeAndCpuTwosBlockIsItsOwn)
{
    // CPU2's LINK2 code and N's code sit together in LPA; M's code is pinned into LDA, away from them.
    const std::string profile = withCpu2("", "{ name = 'M', code_ram_kb = 8, rw_data_kb = 4 }",
                                         "{ name = 'N', code_ram_kb = 4 }, { name = 'M', code_ram_kb = 4, rw_data_kb "
                                         "= 4, fixed_addresses = { codeAPR_RAM = 0x200E8000 } }");
    // CPU2's LINK2 code takes 8 kB and N's code 4 kB directly after it, so one cover of 12 kB,
    // 20100000 to 20102FFF, spans both. The pinned 4 kB page of M lies elsewhere and gets its own
    // cover. CPU1's 8 kB of M code goes to 2010E000, clear of these. The match is on the beginning
    // of the list because CPU1's remaining regions do not matter here.
    EXPECT_THAT(placed(profile, "CPU1"), ::testing::StartsWith("CPU2_RamCoverRegion0 200E8000-200E8FFF; "
                                                               "CPU2_RamCoverRegion1 20100000-20102FFF; M_codeRAM "
                                                               "2010E000-2010FFFF; M_data 200E0000-200E0FFF; "));
    EXPECT_EQ(placed(profile, "CPU2"), "M_codeRAM 200E8000-200E8FFF; CPU2_LINK2_codeRAM 20100000-20101FFF; N_codeRAM "
                                       "20102000-20102FFF; M_data 200FF000-200FFFFF; PeriphAutoRegion0 "
                                       "30200000-30208FFF; PeriphAutoRegion1 60080000-60080FFF; PeriphAutoRegion2 "
                                       "6008C000-600A0FFF");

    ASSERT_TRUE(generate(profile)) << error;
    // In the rows below, bit 0x80 of the config word stands for execute and the low digit is the
    // link id, so 83 is executable by link 3. The access word has two bits per link, starting at
    // bit 2 times the link id: C0 is read and write for link 3, and 300 is the same for link 4.
    const auto images = blocks();
    // The covers deny everyone (ACCESS 0, LINKID 2, no execute) ahead of CPU1's own rows.
    EXPECT_EQ(rowsIn(images[0], 0x20000000, 0x20200000),
              "200E8000-200E8FFF/0/2 20100000-20102FFF/0/2 2010E000-2010FFFF/0/83 200E0000-200E0FFF/C0/2");
    // CPU2's block holds CPU2's own table, executing as CPU2's link ids (N is link 3 there, M link 4), and
    // its owner words carry LINK 0.
    EXPECT_EQ(rowsIn(images[1], 0x20000000, 0x20200000),
              "200E8000-200E8FFF/0/84 20100000-20101FFF/0/82 20102000-20102FFF/0/83 200FF000-200FFFFF/300/2");
    EXPECT_EQ(seccfg::read16(images[1], Config::ZONE_CFG), 0xC100);
    EXPECT_EQ(seccfg::read16(images[1], Config::SECCFG_UPDATE_CFG), 0xC100);

    // The CPU2 block is the one CPU2's own build made, with the CRC that build chained from its CPU1 block.
    ASSERT_TRUE(generate(withCpu2("perspective_core = 'CPU2',", "{ name = 'M', code_ram_kb = 8, rw_data_kb = 4 }",
                                  "{ name = 'N', code_ram_kb = 4 }, { name = 'M', code_ram_kb = 4, rw_data_kb = 4, "
                                  "fixed_addresses = { codeAPR_RAM = 0x200E8000 } }")))
        << error;
    const auto cpu2Build = blocks();
    EXPECT_EQ(cpu2Build[1], images[1]);
    // The two builds differ in their CPU1 block, because here it is written from CPU2's
    // perspective. That is why the CRC of the CPU2 block is checked against the chain of this
    // build and not against the first one.
    EXPECT_NE(cpu2Build[0], images[0]);
    EXPECT_EQ(Config::read32(images[1], Config::SECCFG_CRC), zlibChain(cpu2Build)[1]);
}

TEST_F(MultiCore, ASiblingsTableIsMirroredByNameFromThePerspective)
{
    // From CPU2's perspective CPU1's rows keep their extents, take CPU2's access for the names CPU2 knows,
    // and a Code row CPU2 also executes runs as CPU2's link for it; every other row is closed.
    ASSERT_TRUE(generate(withCpu2("perspective_core = 'CPU2',", "{ name = 'M', code_ram_kb = 8, rw_data_kb = 4 }",
                                  "{ name = 'N', code_ram_kb = 4 }, { name = 'M', code_ram_kb = 4, rw_data_kb = 4 }")))
        << error;
    // M has link id 3 on CPU1 but 4 on CPU2, because N comes first there. Its code row therefore
    // reads 84 and its data row 300. CPU2's own code, 8 + 4 + 4 kB, appears as a single closed
    // cover of 16 kB from 20100000 to 20103FFF, and CPU1's flash rows keep their addresses with
    // access 0.
    const auto images = blocks();
    EXPECT_EQ(rowsIn(images[0], 0x00000000, 0xFFFFFFFF),
              "20100000-20103FFF/0/2 2010E000-2010FFFF/0/84 200E0000-200E0FFF/300/2 10000000-10000FFF/0/2 "
              "10001000-10010FFF/0/2 10011000-10014FFF/0/2 30200000-30208FFF/30/2 60080000-60080FFF/30/2 "
              "6008C000-600A0FFF/30/2");
    EXPECT_EQ(seccfg::read16(images[0], Config::ZONE_CFG), 0xC100);
    // CPU3 is not configured, so its block has nothing but rows with the fill config word.
    EXPECT_EQ(rowsIn(images[2], 0x00000000, 0xFFFFFFFF), "");
}

TEST_F(MultiCore, SecondaryCoreMessagesNameTheirCore)
{
    const std::string cpu3 = multiCore();
    const auto onCpu3 = [&](const std::string& module)
    {
        std::string profile = cpu3;
        // Both cores contain the same empty modules list. Searching from the end finds CPU3's,
        // since that core is written last; a forward search would put the module into CPU1 and the
        // messages would name the wrong core.
        const size_t modules = profile.rfind("modules = {}");
        return profile.replace(modules, std::string("modules = {}").size(), "modules = { { " + module + " } }");
    };
    // The cases go through three stages of the build: reading the address fields, placing memory
    // and resolving grants. In the pinning case, 0x200E0000 lies in LDA, which CPU3 may not use
    // for code, and the message begins with the ram stage instead of the core.
    const std::pair<std::string, std::string> cases[] = {
        // The labels of a secondary core carry the core, and the expected-address message adds it once more.
        {withCpu2("", "", "{ name = 'M', rw_data_kb = 4, expect_addresses = { dataAPR_RW = 0x20000000 } }"),
         "CPU2 CPU2 M.expect_addresses.dataAPR_RW: expected 0x20000000, the allocator placed M_data at 0x200FF000"},
        {withCpu2("", "", "{ name = 'M', rw_data_kb = 4, expect_addresses = { dataAPR_RW = 'low' } }"),
         "CPU2 modules \"M\": expect_addresses.dataAPR_RW must be an integer address (got low)"},
        {withCpu2("", "", "{ name = 'M', rw_data_kb = 4, rw_aprs = { 'CPU2_LINK2_codeRAM' } }"),
         "CPU2 modules \"M\" rw_aprs: CPU2_LINK2_codeRAM is not a data region; its APR encodes an owner and execute "
         "permission rather than a per-link access list, so the grant would reach nothing"},
        {withCpu2("", "", "{ name = 'M', rw_data_kb = 4, rw_aprs = { 'Nope' } }"),
         "CPU2 modules \"M\" rw_aprs: no APR named Nope was placed, so the grant reaches nothing"},
        {onCpu3("name = 'M', rw_data_kb = 4, rw_aprs = { 'CPU3_LINK2_codeFlash' }"),
         "CPU3 modules \"M\" rw_aprs: CPU3_LINK2_codeFlash is not a data region; its APR encodes an owner and execute "
         "permission rather than a per-link access list, so the grant would reach nothing"},
        {onCpu3("name = 'M', code_ram_kb = 4, fixed_addresses = { codeAPR_RAM = 0x200E0000 }"),
         "ram: CPU3 M.fixed_addresses.codeAPR_RAM cannot claim 0x200E0000 (LDA is not a CPU3 code pool)"},
        {onCpu3("name = 'M', rw_data_kb = 4, expect_addresses = { dataAPR_RW = 0x20140000 }"),
         "CPU3 CPU3 M.expect_addresses.dataAPR_RW: expected 0x20140000, the allocator placed M_data at 0x20120000"},
    };
    for (const auto& [profile, expected] : cases)
    {
        EXPECT_FALSE(generate(profile)) << expected;
        // The whole message is compared, so a change of wording or of the order in which checks
        // run shows up here.
        EXPECT_EQ(error, "generate: " + expected);
    }
}

TEST_F(MultiCore, SharedRegionsSitAtTheTopOfTheirPoolWithMirrorsForTheSharers)
{
    ASSERT_TRUE(generate(
        flatProfile({.root = "cross_core = { shared_regions = { { name = 'SH', share_with = { 'CPU3' } },"
                             " { name = 'SL', size_kb = 8, link_rw = 'LINK1', share_with = { 'CPU2' } } } },"})))
        << error;
    // SH gives no size and no link_rw, and ends up as one 4 kB page with access 30, read and write
    // for LINK2. SL asks for 8 kB and LINK1, so it takes two pages with access C. Each sharer's
    // block holds the same extent with access 0, because the profile grants no link of that core a
    // share.
    const auto images = blocks();
    EXPECT_EQ(rowsIn(images[0], 0x20000000, 0x20200000), "2014F000-2014FFFF/30/2 200FE000-200FFFFF/C/2");
    EXPECT_EQ(rowsIn(images[1], 0x20000000, 0x20200000), "200FE000-200FFFFF/0/2");
    EXPECT_EQ(rowsIn(images[2], 0x20000000, 0x20200000), "2014F000-2014FFFF/0/2");

    // The inserted field lands between the name and is_link2 of CPU3's LINK2. The search text
    // includes the core name, since the same link text also occurs in CPU1.
    const std::string sharer =
        multiCore("").replace(multiCore("").find("CPU3 = { system_links = { { name = 'LINK2'"),
                              std::string("CPU3 = { system_links = { { name = 'LINK2'").size(),
                              "CPU3 = { system_links = { { name = 'LINK2', shared_read = { 'SH' }");
    std::string profile = sharer;
    // The value 16 occurs in CPU1 alone, as CPU3 uses 8, so this adds the region to the core that
    // owns it.
    profile.replace(profile.find("flash_load_size_kb = 16 },"), std::string("flash_load_size_kb = 16 },").size(),
                    "flash_load_size_kb = 16, shared_regions = { { name = 'SH', share_with = { 'CPU3' } } } },");
    // With shared_read on CPU3's LINK2 the mirror changes from access 0 to 10, which is the read
    // bit of link 2 without the write bit. The owner's side still has to list CPU3 in share_with.
    ASSERT_TRUE(generate(profile)) << error;
    // CPU3's own block: its LINK2 reads its mirror of the region.
    EXPECT_EQ(rowsIn(blocks()[2], 0x20000000, 0x20200000), "2014F000-2014FFFF/10/2");

    EXPECT_FALSE(generate(
        flatProfile({.root = "cross_core = { shared_regions = { { name = 'SH', share_with = { 'CPU4' } } } },"})));
    EXPECT_EQ(error, "generate: shared_regions \"SH\": invalid sharer core CPU4 (CPU2 and CPU3 only)");
    EXPECT_FALSE(
        generate(flatProfile({.root = "cross_core = { shared_regions = { { name = 'SH', link_rw = 'LINK7' } } },"})));
    EXPECT_EQ(error, "generate: shared_regions \"SH\": link_rw names unknown CPU1 link LINK7");
    // The sharer decides the pool: a region shared with CPU3 is placed in CDA, one shared with
    // CPU2 in LDA. 512 kB exceeds the free space of both, so the message reveals which pool was
    // chosen.
    for (const char* sharer : {"CPU2", "CPU3"})
    {
        EXPECT_FALSE(generate(flatProfile({.root = "cross_core = { shared_regions = { { name = 'SH', size_kb = 512, "
                                                   "share_with = { '" +
                                                   std::string(sharer) + "' } } } },"})));
        EXPECT_EQ(error, std::string("generate: shared: SH (512 kB) does not fit the free ") +
                             (sharer == std::string("CPU3") ? "CDA" : "LDA") + " space");
    }
    // The flat profile defines no shared regions at all, so a module's grant cannot resolve and
    // the build fails instead of dropping the grant.
    EXPECT_FALSE(generate(flatProfile({.modules = "{ name = 'M', shared_rw = { 'Nope' } }"})));
    EXPECT_EQ(error,
              "generate: CPU1: shared_rw/shared_read names unknown shared region \"Nope\" (no CPU1 shared_regions "
              "entry has that name)");
}

} // namespace
