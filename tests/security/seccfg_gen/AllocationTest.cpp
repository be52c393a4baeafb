// Region placement: RAM pools and preferences, pinned regions, flash gaps, peripheral merging, WEPROT
// words, grant-all-RAM covers and the placement messages.
#include "GeneratorFixtures.h"

#include <gtest/gtest.h>
#include <string>

namespace
{

// Feeds small Lua profiles to the generator's engine and compares where its allocator puts RAM and
// flash regions, or which message it refuses them with. Placement rows run through placed(), which
// turns the finished region list into one line of text so that a whole layout can be compared at
// once. Other tests call allocator functions directly with hand-made inputs, and the refusal test
// goes through the engine's full generate call. All of them share the fixture's generator, so
// expected strings depend on the order in which the engine lists regions as well as on addresses.
class Allocation : public GeneratorTest, public ::testing::Test
{
protected:
    // Builds the models of flatProfile(parts) and lists CPU1's APRs whose names match `pattern` as
    // "name start-end", or gives the error.
    std::string placed(const ProfileParts& parts, const std::string& pattern)
    {
        // The profile is wrapped in a Lua function because it is text that returns a table.
        // profile() is evaluated before pcall starts, so pcall catches errors of build_models but
        // not an error inside the profile itself. The pattern is pasted between single quotes, so
        // it must contain no quote and a backslash would be read as an escape. Regions are joined
        // in the order of the aprs list, not by address.
        const std::string code = "local function profile() " + flatProfile(parts) +
                                 " end\n"
                                 "local ok, models = pcall(init.build_models, profile())\n"
                                 "if not ok then return 'error: ' .. tostring(models) end\n"
                                 "local out = {}\n"
                                 "for _, apr in ipairs(models.cores.CPU1.aprs) do\n"
                                 "  if apr.name:match('" +
                                 pattern +
                                 "') then\n"
                                 "    out[#out + 1] = string.format('%s %X-%X', apr.name, apr.start, apr['end'])\n"
                                 "  end\n"
                                 "end\n"
                                 "return table.concat(out, '; ')";
        // The tables expect the bare message after "error: ", so the position Lua puts in front of
        // a raised error is removed here.
        return withoutPosition(runInEngine(generator, code));
    }
};

// One placement row: a profile variation and the text that placed() must return for it.
struct Case
{
    const char* what;
    // Fragments are spliced into a larger Lua table, so commas matter: root text ends with one,
    // while link1 text starts with one because it continues an existing entry.
    ProfileParts parts;
    // A Lua pattern, not a regular expression. Rows that expect an error pass "x", since the error
    // is returned before any name is matched.
    const char* pattern;
    // Addresses are upper-case hex with inclusive ends, so 8 kB at 200E4000 reads
    // 200E4000-200E5FFF.
    const char* expected;
};

// In the flash gap row, the signature sector, 64 kB of LINK2 code and 16 kB of flash load fill
// 0x10000000 to 0x10014FFF. The pinned sector at 0x10016000 leaves one free sector at 0x10015000.
// Late needs two sectors and goes behind the pin at 0x10017000, then Tiny, with one sector, takes
// the gap.
TEST_F(Allocation, PlacementTable)
{
    // The failing rows sit just past a limit. B's 8 kB from 0x200E7000 reaches into A's unit at
    // 0x200E8000. Huge exceeds the whole 448 kB of RAM, while Wide is below that total and is
    // still refused. A pin at 0x103FF000 plus 0x2000 ends at 0x10401000, beyond 0x10400000. Vast
    // at 2^62 kB is 2^72 bytes, more than a 64-bit integer holds, yet its end must be printed in
    // full. At 4096 kB it needs all 1024 sectors, and the signature region already holds one.
    const Case cases[] = {
        {"larger first, from the bottom of LDA",
         {.modules = R"({ name = "M8", rw_data_kb = 8 }, { name = "M16", rw_data_kb = 16 })"},
         "_data$",
         "M16_data 200E0000-200E3FFF; M8_data 200E4000-200E5FFF"},
        {"code to the top of LPA",
         {.modules = R"({ name = "C", code_ram_kb = 8 })"},
         "codeRAM",
         "C_codeRAM 2010E000-2010FFFF"},
        {"code to the bottom of CPA once LPA is full",
         {.modules = R"({ name = "Big", code_ram_kb = 64 }, { name = "C", code_ram_kb = 8 })"},
         "codeRAM",
         "Big_codeRAM 20100000-2010FFFF; C_codeRAM 20110000-20111FFF"},
        {"a region off zero-wait may take any pool; a zero-wait one keeps its preference",
         {.root = R"(extra_aprs = { { name = "Slow", type = "Code", size_kb = 4, zero_wait_state = false },
                                    { name = "Fast", type = "Code", size_kb = 4 } },)"},
         "^[SF]",
         "Fast 2010F000-2010FFFF; Slow 2014F000-2014FFFF"},
        {"a pinned flash region leaves a gap that a later small region fills",
         {.root = R"(extra_aprs = { { name = "Late", type = "Data", memory_type = "Flash", size_kb = 8 },
                                    { name = "Tiny", type = "Data", memory_type = "Flash", size_kb = 4 } },)",
          .link1 = R"(, code_flash_kb = 4, fixed_addresses = { codeAPR_Flash = 0x10016000 })"},
         "^[ACLT]",
         "APR_RESERVED_sign_CPU1 10000000-10000FFF; CPU1_LINK1_codeFlash 10016000-10016FFF; "
         "CPU1_LINK2_codeFlash 10001000-10010FFF; APR_FlashLoad_CPU1 10011000-10014FFF; Late 10017000-10018FFF; "
         "Tiny 10015000-10015FFF"},
        {"grant_all_ram covers the two gaps, named by address",
         {.root = R"(grant_all_ram = "LINK1",)",
          .modules = R"({ name = "M", rw_data_kb = 4, fixed_addresses = { dataAPR_RW = 0x200E8000 } })"},
         "^grant",
         "grantAllRam_200e0000 200E0000-200E7FFF; grantAllRam_200e9000 200E9000-2014FFFF"},
        {"pinning onto a used unit fails",
         {.modules = R"({ name = "A", rw_data_kb = 4, fixed_addresses = { dataAPR_RW = 0x200E8000 } },
                        { name = "B", rw_data_kb = 8, fixed_addresses = { dataAPR_RW = 0x200E7000 } })"},
         "x",
         "error: ram: B.fixed_addresses.dataAPR_RW cannot claim 0x200E7000 (not a free unit-aligned RAM range)"},
        {"a RAM region larger than the free space",
         {.modules = R"({ name = "Huge", rw_data_kb = 512 })"},
         "x",
         "error: ram: Huge_data (512 kB) does not fit the free RAM space: 448.0 kB free, largest contiguous run "
         "448.0 kB -- the pool has no room left; a fixed-address region or an earlier placement already claims it"},
        {"a RAM region larger than its pool's free run",
         {.modules = R"({ name = "Wide", rw_data_kb = 256 })"},
         "x",
         "error: ram: Wide_data (256 kB) does not fit the free RAM space: 448.0 kB free, largest contiguous run "
         "448.0 kB -- the free space is split across the four non-contiguous RAM blocks and a region cannot span "
         "two of them"},
        {"a pinned flash address off the sector grid",
         {.link1 = R"(, code_flash_kb = 4, fixed_addresses = { codeAPR_Flash = 0x10020800 })"},
         "x",
         "error: flash: LINK1.fixed_addresses.codeAPR_Flash address 0x10020800 is not a sector address in this core's "
         "flash space"},
        {"a pinned flash region over a placed one",
         {.link1 = R"(, code_flash_kb = 4, fixed_addresses = { codeAPR_Flash = 0x10000000 })"},
         "x",
         "error: flash: LINK1.fixed_addresses.codeAPR_Flash overlaps an already placed region at 0x10000000"},
        {"a pinned flash region past the space",
         {.link1 = R"(, code_flash_kb = 8, fixed_addresses = { codeAPR_Flash = 0x103FF000 })"},
         "x",
         "error: flash: LINK1.fixed_addresses.codeAPR_Flash does not fit the bank mode's flash space (needs up to "
         "0x10401000, space ends at 0x10400000)"},
        {"a size beyond the integers is still reported",
         {.root = R"(extra_aprs = { { name = "Vast", type = "Data", memory_type = "Flash", size_kb = 2^62,
                                    fixed_address = 0x10100000 } },)"},
         "x",
         "error: flash: Vast.fixed_address does not fit the bank mode's flash space (needs up to "
         "0x1000000000010100000, "
         "space ends at 0x10400000)"},
        {"a pinned address beyond the integers",
         {.link1 = R"(, code_flash_kb = 4, fixed_addresses = { codeAPR_Flash = 1e300 })"},
         "x",
         "error: CPU1 system_links \"LINK1\": fixed_addresses.codeAPR_Flash must be an integer address (got 1e+300)"},
        {"flash without a free run",
         {.root = R"(extra_aprs = { { name = "Vast", type = "Data", memory_type = "Flash", size_kb = 4096 } },)"},
         "x",
         "error: flash: Vast does not fit the bank mode's flash space (no free run of 1024 sectors)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(placed(c.parts, c.pattern), c.expected) << c.what;
}

// Access is two bits per link, so link 3 gives 0xC0 and link 4 gives 0x300. The first line merges
// across the unused addresses from 0x30201000 to 0x30207FFF, while the third keeps the same two
// peripherals apart because their access differs. In the fourth, the merged region equals the
// extent of ADC_SAFETY_CHECKER2_REGS alone, so overlapping extents must collapse into one region
// rather than two.
TEST_F(Allocation, PeripheralMergingTable)
{
    // Each line: granted peripherals -> the merged regions.
    EXPECT_EQ(runInEngine(generator, R"(
local a = require('allocator')
local function regions(names, other)
  local grants = {}
  for _, n in ipairs(names) do grants[n] = { [3] = true } end
  for _, n in ipairs(other or {}) do grants[n] = { [4] = true } end
  local out = {}
  for _, apr in ipairs(a.periph_aprs({}, grants, nil)) do
    out[#out + 1] = string.format('%X-%X/%X', apr.start, apr['end'], apr.access)
  end
  return table.concat(out, ' ')
end
return table.concat({
  regions({ 'CPU_SYS_REGS', 'PER_CFG_REGS_WD_REGS' }),
  regions({ 'EMIF_CFG_REGS', 'RTDMA1_CH1_REGS', 'RTDMA1_CH2_REGS' }),
  regions({ 'CPU_SYS_REGS' }, { 'PER_CFG_REGS_WD_REGS' }),
  regions({ 'ADC_SAFETY_CHECKER1_REGS', 'ADC_SAFETY_CHECKER2_REGS' }),
  regions({ 'CPU3_DLT_FIFO_REGS', 'EPWM1_REGS' }),
}, ' | '))"),
              "30200000-30208FFF/C0 | 30800000-30800FFF/C0 60000000-60001FFF/C0 | 30200000-30200FFF/C0 "
              "30208000-30208FFF/300 | 700B0000-700B1FFF/C0 | 600FC000-600FDFFF/C0 70000000-70000FFF/C0");
}

// The four entries touch each other, have consecutive indices and equal access, so the frame
// boundary at 0x60400000 is the one thing left to split them. Input ends are exclusive and output
// ends inclusive.
TEST_F(Allocation, PeripheralRegionsStopAtAFourMegabyteFrame)
{
    // No two neighbours of the device table straddle a frame, so the rule is shown on a list of its own:
    // from 0x60000000 on, bits 22..23 of the address name the frame.
    EXPECT_EQ(runInEngine(generator, R"(
local a = require('allocator')
local out = {}
for _, r in ipairs(a.allocate_peripheral_auto({
    { name = 'P1', start = 0x603FE000, ['end'] = 0x603FF000, index = 1, access = 0x30 },
    { name = 'P2', start = 0x603FF000, ['end'] = 0x60400000, index = 2, access = 0x30 },
    { name = 'P3', start = 0x60400000, ['end'] = 0x60401000, index = 3, access = 0x30 },
    { name = 'P4', start = 0x60401000, ['end'] = 0x60402000, index = 4, access = 0x30 } })) do
  out[#out + 1] = string.format('%X-%X', r.start, r['end'])
end
return table.concat(out, ' '))"),
              "603FE000-603FFFFF 60400000-60401FFF");
}

TEST_F(Allocation, WeprotWordsProtectSectorsThenGroupsOfEight)
{
    // The first region spans 41 sectors of 0x1000 bytes. Sectors 0 to 31 have a bit each in word
    // a, giving FFFFFFFF. From sector 32 on, word b has one bit per eight sectors, at position
    // sector / 8: sectors 32 to 39 set bit 4 and sector 40 sets bit 5, giving 0x30. That last bit
    // also covers sectors 41 to 47, which the region does not use. The second region is sector 5
    // of flc1_b2, hence 0x20.
    EXPECT_EQ(runInEngine(generator, R"(
local a = require('allocator')
local f = require('dev_flash')
assert(f.select(nil))
local w = a.flash_weprot({ { start = 0x10000000, ['end'] = 0x10028FFF }, { start = 0x10105000, ['end'] = 0x10105FFF } },
                         f.set_ranges(0), 0x1000)
return string.format('%08X %X %08X %X %X', w.flc1_b0.a, w.flc1_b0.b, w.flc1_b2.a, w.flc1_b2.b, w.flc2_b0.a))"),
              "FFFFFFFF 30 00000020 0 0");
}

TEST_F(Allocation, TopologyBytesFollowTheStackRecords)
{
    // The last two arguments are the list lengths. Both lists start at number 3: stack 3 is in
    // zone 2 and stack 4 in zone 3, and the other stacks default to zone 1. Links 3, 4 and 5
    // belong to stacks 1, 3 and 4, and the other links default to stack 2. Link 5 is named by
    // stacks 3 and 4, and the later record wins.
    EXPECT_EQ(runInEngine(generator, R"(
local a = require('allocator')
local s, l = a.build_topology_cfg({ { id = 1, zone = 1, links = { 3 } }, { id = 3, zone = 2, links = { 4, 5 } },
                                    { id = 4, zone = 3, links = { 5 } } }, 5, 13)
return table.concat(s, ',') .. ' ' .. table.concat(l, ','))"),
              "2,3,1,1,1 1,3,4,2,2,2,2,2,2,2,2,2,2");
}

TEST_F(Allocation, RegionModelRefusals)
{
    // Gives CPU1 a flash layout of its own, so that what is refused is the field spliced into
    // CPU2. The link2 text must start with a comma, as it continues the LINK2 entry. Empty fields
    // are fine, because Lua accepts the trailing comma that remains.
    const auto cpu2 = [](const std::string& fields, const std::string& link2 = "")
    {
        return "return { cores = { CPU1 = { system_links = { { name = 'LINK2', is_link2 = true, code_flash_kb = 64 },"
               " { name = 'LINK1', is_link1 = true } }, system_stacks = {}, modules = {}, sandboxes = {},"
               " flash_load_size_kb = 16 }, CPU2 = { system_links = { { name = 'LINK2', is_link2 = true" +
               link2 + " }, { name = 'LINK1', is_link1 = true } }, system_stacks = {}, modules = {}, sandboxes = {}, " +
               fields + " } } }";
    };
    // Each row pairs a profile with the full message, so the wording, the quoted name and the
    // echoed value are all pinned. The odd echo 537788416.3125 comes from Lua's hex fractions:
    // 0x200E0000 is 537788416 and the digit 5 after the point is 5/16.
    const std::pair<std::string, std::string> cases[] = {
        {flatProfile({.modules = "{ name = 'M', rw_data_kb = 8, combine_ro_rw = true }"}),
         "M: combine_ro_rw requires ro_data_in_ram"},
        {flatProfile({.modules = "{ name = 'M', ro_data_kb = 8, ro_data_in_ram = true, combine_ro_rw = true }"}),
         "M: combine_ro_rw requires rw_data_kb (the combined RO+RW size); without it both regions would vanish"},
        {cpu2("flash_load_size_kb = 8"), "cores.CPU2: flash_load_size_kb is not available (CPU2 has no flash bank)"},
        {cpu2("", ", code_flash_kb = 8"), "cores.CPU2: LINK2.code_flash_kb is not available (CPU2 has no flash bank)"},
        {cpu2("extra_aprs = { { name = 'F', type = 'Data', memory_type = 'Flash' } }"),
         "cores.CPU2: a flash APR is not available (CPU2 has no flash bank)"},
        {cpu2("", ", ro_data_kb = 4"),
         "cores.CPU2: LINK2.ro_data_kb in flash (set ro_data_in_ram) is not available (CPU2 has no flash bank)"},
        {flatProfile({.root = "extra_aprs = { { name = 'CERT', type = 'Data' } },"}),
         "extra_aprs \"CERT\": the name is reserved for the certificate region"},
        {flatProfile({.root = "extra_aprs = { { name = 'E', type = 'Data', links_rw = { 'LINK9' } } },"}),
         "extra_aprs: E links_rw names unknown link LINK9"},
        {flatProfile({.root = "extra_aprs = { { name = 'E', type = 'Data', execute_link = 'LINK1' } },"}),
         "extra_aprs: E execute_link is only valid on a Code region"},
        {flatProfile({.root = "extra_aprs = { { name = 'E', type = 'Data', size_kb = 'big' } },"}),
         "extra_aprs \"E\": size_kb must be a positive multiple of 4 kB (got big)"},
        {flatProfile({.root = "extra_aprs = { { name = 'E', type = 'Data', size_kb = 6 } },"}),
         "extra_aprs \"E\": size_kb must be a positive multiple of 4 kB (got 6)"},
        {flatProfile({.root = "extra_aprs = { { name = 'E', type = 'Data', fixed_address = 0x200E0000.5 } },"}),
         "extra_aprs \"E\": fixed_address must be an integer address (got 537788416.3125)"},
        {flatProfile({.root = "extra_aprs = { { name = 'E', type = 'Data', zero_wait = false } },"}),
         "extra_aprs \"E\": unknown field \"zero_wait\" (a misspelled field would silently fall back to its default)"},
        {flatProfile({.root = "extra_aprs = { { name = 'E', type = 'Data', links_rw = 'LINK1' } },"}),
         "extra_aprs \"E\": links_rw must be an array of link names (got LINK1)"},
        {flatProfile({.root = "extra_aprs = { { name = 'E', type = 'Data', zero_wait_state = 'no' } },"}),
         "extra_aprs \"E\": zero_wait_state must be true or false (got no)"},
        {flatProfile({.root = "extra_aprs = { 'E' },"}), "extra_aprs: every entry needs a name"},
        {flatProfile({.root = "extra_aprs = 'E',"}), "CPU1: extra_aprs must be an array of APR entries (got E)"},
        {flatProfile({.root = "extra_aprs = { { name = 'E', type = 'Data', expect_address = 'top' } },"}),
         "E.expect_address: address must be an integer address (got top)"},
        {flatProfile({.stacks = "{ name = 'S1', expect_address = -4096 }"}),
         "S1.expect_address: address must be an integer address (got -4096)"},
        {flatProfile({.modules = "{ name = 'M', rw_data_kb = 4, expect_addresses = { dataAPR_RW = 0x200E1000 } }"}),
         "CPU1 M.expect_addresses.dataAPR_RW: expected 0x200E1000, the allocator placed M_data at 0x200E0000"},
        {flatProfile({.modules = "{ name = 'M', rw_data_kb = 4, rw_aprs = { 'CPU1_LINK2_codeFlash' } }"}),
         "CPU1 modules \"M\" rw_aprs: CPU1_LINK2_codeFlash is not a data region; its APR encodes an owner and execute "
         "permission rather than a per-link access list, so the grant would reach nothing"},
        {flatProfile({.modules = "{ name = 'M', rw_data_kb = 4, rw_aprs = { 'Elsewhere' } }"}),
         "CPU1 modules \"M\" rw_aprs: no APR named Elsewhere was placed, so the grant reaches nothing"},
    };
    // The same engine runs every row, so a refused profile must leave it able to take the next
    // one.
    for (const auto& [profile, expected] : cases)
    {
        EXPECT_FALSE(generator.engine().generate(profile, false));
        // Read straight after the failed call, before another generation can replace the text. The
        // "generate: " prefix is added here to keep the table short.
        EXPECT_EQ(withoutPosition(generator.engine().errorText()), "generate: " + expected) << profile;
    }
}

} // namespace
