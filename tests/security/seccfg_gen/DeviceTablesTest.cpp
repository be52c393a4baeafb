// The engine's device tables and the generator's device queries.
#include "GeneratorFixtures.h"

#include "security/seccfg/TiC29SecurityConfig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Checks the engine's Lua device tables and the C++ queries built on them against known addresses,
// counts and messages. Table tests run a Lua snippet that selects a device, formats what the
// modules return and compares the text. Query tests call the generator or the free functions and
// inspect the filled structures. The selected device is state held by the engine, so a query
// answers for the part chosen last, by setDevice or by a generation.
class DeviceTables : public GeneratorTest, public ::testing::Test
{
protected:
    std::string run(const std::string& code) { return runInEngine(generator, code); }
};

// select returns a flag and a message instead of raising an error, so the snippet can go on after
// the unknown name. On success the module's device field holds the canonical spelling, whatever
// case or alias was passed.
TEST_F(DeviceTables, DeviceNamesMatchWithoutCaseAndThroughTheAlias)
{
    EXPECT_EQ(run(R"(
local f = require('dev_flash')
local out = {}
for _, name in ipairs({ '29h850tu', '29P32XSJ1', '29h85xdu7,du6' }) do
  local ok = f.select(name)
  out[#out + 1] = tostring(ok) .. ':' .. f.device
end
local ok, message = f.select('F29H85x')
out[#out + 1] = tostring(ok) .. ':' .. message
return table.concat(out, ' '))"),
              "true:29H85xTU9,TU8 true:29P32xSJ1 true:29H85xDU7,DU6 false:unknown device \"F29H85x\"");
}

TEST_F(DeviceTables, SmallPartHasTwoSetsUnbackedUpperHalvesAnd64Units)
{
    // Selecting through dev_ram is enough for dev_flash to answer for the same part, so the
    // selection is shared. Each set spans 1 MB of addresses, but its upper 512 kB has no flash
    // behind it, which gives the gap from 0x10080000 to 0x100FFFFF. Range ends are exclusive in
    // the tables, so 1 is subtracted for printing.
    EXPECT_EQ(run(R"(
local r = require('dev_ram')
assert(r.select('29P32xSJ1'))
local f = require('dev_flash')
local out = {}
for _, s in ipairs(f.set_ranges(0)) do out[#out + 1] = string.format('%s@%X-%X', s.set, s.start, s['end'] - 1) end
for _, u in ipairs(f.unbacked_ranges(0, 'CPU1')) do out[#out + 1] = string.format('gap %X-%X', u.start, u['end'] - 1) end
local units, cda = r.units(), 0
for _, u in ipairs(units) do if u.pool == 'CDA' then cda = cda + 1 end end
out[#out + 1] = #units .. ' units, ' .. cda .. ' CDA, modes ' .. table.concat(f.modes(), ',')
return table.concat(out, ' '))"),
              "flc1_b0@10000000-100FFFFF flc1_b2@10100000-101FFFFF gap 10080000-100FFFFF gap 10180000-101FFFFF "
              "64 units, 0 CDA, modes 0,1");
}

TEST_F(DeviceTables, FourSetPartWithoutCpu3OffersModes0And1Only)
{
    // Four sets of 1 MB run from 0x10000000 to 0x103FFFFF without a gap. Asking for mode 2, which
    // this part does not offer, gives an empty list rather than an error.
    EXPECT_EQ(run(R"(
local f = require('dev_flash')
assert(f.select('29P58xDU5'))
local r = f.set_ranges(0)
return string.format('%d %X %X %s %d %d', #r, r[1].start, r[4]['end'] - 1, table.concat(f.modes(), ','),
  #f.set_ranges(2), #f.unbacked_ranges(0, 'CPU1')))"),
              "4 10000000 103FFFFF 0,1 0 0");
}

TEST_F(DeviceTables, BankModesPlaceSetsFromTheCoreBase)
{
    // The set flc2_b0 follows flc1_b0 on CPU1 in mode 1, but moves to CPU3's own base 0x10400000
    // in mode 3. An address therefore means little without the bank mode.
    EXPECT_EQ(run(R"(
local f = require('dev_flash')
assert(f.select(nil))
local out = {}
for _, mode in ipairs({ 1, 3 }) do
  for _, s in ipairs(f.set_ranges(mode)) do out[#out + 1] = string.format('%d:%s:%s@%X', mode, s.core, s.set, s.start) end
end
return table.concat(out, ' ') .. string.format(' cover %X-%X', f.cpu3_cover[1], f.cpu3_cover[2]))"),
              "1:CPU1:flc1_b0@10000000 1:CPU1:flc2_b0@10100000 3:CPU1:flc1_b0@10000000 3:CPU3:flc2_b0@10400000 "
              "cover 10400000-10600000");
}

TEST_F(DeviceTables, PeripheralTableHasUartaAtItsPlace)
{
    // The end is exclusive here, so the 8 kB block at 0x60070000 ends at 0x60072000. The C++
    // extents use inclusive ends instead.
    EXPECT_EQ(run(R"(
local p = require('dev_periph')
local u = p.by_name.UARTA_REGS
return string.format('%d %X %X', #p.list, u.start, u['end']))"),
              "238 60070000 60072000");
}

TEST_F(DeviceTables, CrcIsTheStandardCrc32AndChains)
{
    // CBF43926 is the published check value of CRC-32 for "123456789". crc32_update works on the
    // raw running value, so the caller starts with 0xFFFFFFFF and inverts at the end. The mask is
    // needed because Lua integers have 64 bits and the inversion would set the upper half.
    EXPECT_EQ(run(R"(
local s = require('dev_ssu')
local whole = s.crc32('123456789', { { 0, 9 } })
local chained = ~s.crc32_update(s.crc32_update(0xFFFFFFFF, '1234', { { 0, 4 } }), '56789', { { 0, 5 } }) & 0xFFFFFFFF
return string.format('%08X %08X', whole, chained))"),
              "CBF43926 CBF43926");
}

TEST_F(DeviceTables, LayoutAgreesWithTheCheckersConstants)
{
    using C = TiC29SecurityConfig;
    // The engine and TiC29SecurityConfig each hold their own copy of the block's offsets, and a
    // change to one alone must fail here. Values are compared by position, so a new entry needs
    // the same place in this list, in the format string and in the C++ list below.
    const std::string text = run(R"(
local l = require('layout')
local r = l.CRC_REGIONS
return string.format('%d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d',
  l.SIZE, l.APR_BASE, l.APR_STRIDE, l.NUM_APR_PHYSICAL, l.NUM_APR_LOGICAL, l.APR_ACCESS_OFFSET, l.APR_CONFIG_OFFSET,
  l.WEPROT_CODE, l.WEPROT_DATA, l.WEPROT_FLC.flc1_b0, l.WEPROT_FLC.flc1_b2, l.WEPROT_FLC.flc2_b0, l.WEPROT_FLC.flc2_b2,
  l.WEPROT_FLC_LOCK_OFFSET, l.WEPROT_FLC_COMMIT_OFFSET, l.WEPROT_FLC_B_OFFSET, l.ZONE_CFG, l.SECCFG_UPDATE_CFG,
  l.DEBUG_CFG, l.DEBUG_CFG_LOCK, l.DEBUG_CFG_COMMIT, l.HSM_LOCKOUT, l.ENABLE_XTAL, l.BOOTPIN_CONFIG_KEY,
  l.BOOT_LOADER_LOCK, l.EMU_BOOTEN, l.RAMOPEN_LOCK, l.RAMOPEN_COMMIT, l.SECT_STATUS, l.SECT_STATUS + 4, l.BOOTDEF_LOW,
  l.STACK_CFG) .. string.format(' %d %d %d %d %d %d %d %d %d', l.LINK_CFG, l.SECCFG_CRC, l.SSU_MODE, r[1][1], r[1][2],
  r[2][1], r[2][2], r[3][1], r[3][2]) .. string.format(' %d %d', l.NUM_STACK, l.NUM_LINK))");
    std::string expected;
    // The size_t casts give the braced list a single element type, without which it could not be
    // deduced. The second status word has no name of its own in the Lua layout and is matched as
    // SECT_STATUS + 4.
    for (size_t value :
         {C::SECCFG_SIZE, C::APR_BASE, C::APR_STRIDE, C::NUM_APR_SLOTS, size_t(C::NUM_APR), C::APR_ACCESS_OFFSET,
          C::APR_CONFIG_OFFSET, C::WEPROT_CODE, C::WEPROT_DATA, C::WEPROT_FLC1_B0, C::WEPROT_FLC1_B2, C::WEPROT_FLC2_B0,
          C::WEPROT_FLC2_B2, C::WEPROT_FLC_LOCK_OFFSET, C::WEPROT_FLC_COMMIT_OFFSET, C::WEPROT_FLC_B_OFFSET, C::ZONE_CFG,
          C::SECCFG_UPDATE_CFG, C::DEBUG_CFG, C::DEBUG_CFG_LOCK, C::DEBUG_CFG_COMMIT, C::HSM_LOCKOUT, C::ENABLE_XTAL,
          C::BOOTPIN_CONFIG_KEY, C::BOOT_LOADER_LOCK, C::EMU_BOOTEN, C::RAMOPEN_LOCK, C::RAMOPEN_COMMIT,
          C::SECCFG_STATUS_1, C::SECCFG_STATUS_2, C::BOOTDEF, C::STACK_CFG, C::LINK_CFG, C::SECCFG_CRC, C::SSU_MODE,
          C::CRC_REGION_START_1, C::CRC_REGION_END_1, C::CRC_REGION_START_2, C::CRC_REGION_END_2, C::CRC_REGION_START_3,
          C::CRC_REGION_END_3, size_t(C::NUM_STACK), size_t(C::NUM_LINK)})
        expected += (expected.empty() ? "" : " ") + std::to_string(value);
    EXPECT_EQ(text, expected);
}

TEST_F(DeviceTables, DefaultFootprintHasThreeRegionsAnd22Peripherals)
{
    SecurityFlasherFootprint footprint;
    // An empty id picks the default kernel, whose id is then reported in the footprint.
    ASSERT_TRUE(generator.getFlasherFootprint("", false, footprint)) << generator.getLastError();
    EXPECT_EQ(footprint.id, "29h85x-link-agnostic");
    EXPECT_EQ(footprint.description, "Torvex F29H85x flash kernel, SSU-link-agnostic build");
    EXPECT_EQ(footprint.ramopen_start, 0x200E0000u);
    EXPECT_EQ(footprint.ramopen_end, 0x2010FFFFu);
    // Asserted before indexing, since a shorter list would make the accesses below read past its
    // end.
    ASSERT_EQ(footprint.regions.size(), 3u);
    EXPECT_EQ(footprint.regions[1].name, "HsmStaging");
    EXPECT_EQ(footprint.regions[1].start, 0x200E0000u);
    EXPECT_EQ(footprint.regions[1].end, 0x200FBFFFu);
    EXPECT_TRUE(footprint.regions[2].execute);
    EXPECT_FALSE(footprint.regions[0].execute);
    ASSERT_EQ(footprint.peripherals.size(), 22u);
    EXPECT_EQ(footprint.peripherals[17].name, "HSM_MAILBOX"); // the group expanded in place
    EXPECT_EQ(footprint.peripherals[17].end, 0x302C1FFFu);
    EXPECT_EQ(footprint.peripherals[21].name, "IPC_CPU1_RECV_REGS_HSM_CH1");

    // Asking for the console adds one peripheral, the UART, at the end, so the positions checked
    // above do not shift.
    SecurityFlasherFootprint console;
    ASSERT_TRUE(generator.getFlasherFootprint("29h85x-link-agnostic", true, console));
    ASSERT_EQ(console.peripherals.size(), 23u);
    EXPECT_EQ(console.peripherals.back().name, "UARTE_REGS");
}

// Staging shrinks from 112 kB on the default part to 76 kB here: 0x200E0000 plus 0x13000 ends at
// 0x200F2FFF. A separate buffer region makes the fourth entry.
TEST_F(DeviceTables, PartWithoutCdaGetsFourKernelRegions)
{
    generator.setDevice("29P32xSM2,SM1");
    SecurityFlasherFootprint footprint;
    ASSERT_TRUE(generator.getFlasherFootprint("", false, footprint)) << generator.getLastError();
    ASSERT_EQ(footprint.regions.size(), 4u);
    EXPECT_EQ(footprint.regions[2].name, "HsmBuffer");
    EXPECT_EQ(footprint.regions[1].end, 0x200F2FFFu); // 76 kB of staging
}

TEST_F(DeviceTables, KernelNotBuiltForTheDeviceFailsWithTheModulePosition)
{
    generator.setDevice("29H85xTM8,DM7,DM6");
    SecurityFlasherFootprint footprint;
    EXPECT_FALSE(generator.getFlasherFootprint("", false, footprint));
    // The expression must match the whole message. The line number is left as digits, so edits to
    // the Lua module do not break the test.
    EXPECT_THAT(generator.getLastError(),
                ::testing::MatchesRegex(R"(dev_flasher\.footprint: \[string "dev_flasher"\]:[0-9]+: the "29h85x-link-agnostic" )"
                                        R"(kernel is not built for 29H85xTM8,DM7,DM6, so no reflash verdict can be computed )"
                                        R"(for it\. Kernels are shipped for: 29H85xDU7,DU6, 29H85xTU9,TU8, 29P32xSM2,SM1, )"
                                        R"(29P58xDU5)"));
    EXPECT_TRUE(footprint.regions.empty());
}

// Both generations return false, yet each still changes the device that the next footprint query
// uses. The second profile adds no device line, which brings back a part that the kernel supports.
TEST_F(DeviceTables, AGenerationsDeviceSelectionStaysForTheFootprint)
{
    EXPECT_FALSE(generator.generateFromScript(flatProfile({.root = "device = \"29H85xTM8,DM7,DM6\","})));
    SecurityFlasherFootprint footprint;
    EXPECT_FALSE(generator.getFlasherFootprint("", false, footprint));
    EXPECT_THAT(generator.getLastError(), ::testing::HasSubstr("kernel is not built for 29H85xTM8,DM7,DM6"));
    EXPECT_FALSE(generator.generateFromScript(flatProfile()));
    EXPECT_TRUE(generator.getFlasherFootprint("", false, footprint)) << generator.getLastError();
}

TEST_F(DeviceTables, FootprintQueriesFailClearly)
{
    SecurityFlasherFootprint footprint;
    EXPECT_FALSE(generator.getFlasherFootprint("no-such-kernel", false, footprint));
    EXPECT_EQ(generator.getLastError(), "unknown flash kernel \"no-such-kernel\".");
    generator.setDevice("29H99x");
    EXPECT_FALSE(generator.getFlasherFootprint("", false, footprint));
    EXPECT_EQ(generator.getLastError(), "Unknown device \"29H99x\": unknown device \"29H99x\".");
    // Failed queries must pop whatever they pushed on the Lua stack, or repeated failures would
    // make it grow.
    EXPECT_EQ(generator.engine().stackDepth(), 0);
}

// The two queries order the same 238 peripherals differently, so an index into one list must not
// be used in the other. Extents turn the table's exclusive ends into inclusive ones.
TEST_F(DeviceTables, PeripheralNamesAreSortedAndExtentsKeepTableOrderWithInclusiveEnds)
{
    std::vector<std::string> names;
    ASSERT_TRUE(generator.getPeripheralNames(names));
    ASSERT_EQ(names.size(), 238u);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(names.front(), "ADCA_REGS");

    std::vector<SecurityPeripheralExtent> extents;
    ASSERT_TRUE(generator.getPeripheralExtents(extents));
    ASSERT_EQ(extents.size(), 238u);
    EXPECT_EQ(extents.front().name, "CPU_SYS_REGS");
    EXPECT_EQ(extents.front().start, 0x30200000u);
    EXPECT_EQ(extents.front().end, 0x30200FFFu);
    EXPECT_EQ(extents.back().name, "EPG_REGS");
    const auto checker2 = std::find_if(extents.begin(), extents.end(),
                                       [](const auto& e) { return e.name == "ADC_SAFETY_CHECKER2_REGS"; });
    ASSERT_NE(checker2, extents.end());
    EXPECT_EQ(checker2->start, 0x700B0000u);
    EXPECT_EQ(checker2->end, 0x700B1FFFu);
}

TEST(DeviceQueries, FreeFunctionsGiveTheEnginesData)
{
    const auto& extents = devicePeripheralExtents();
    EXPECT_EQ(extents.size(), 238u);
    // The same address on a second call shows that the list is kept, not rebuilt.
    EXPECT_EQ(&extents, &devicePeripheralExtents());

    const SecurityFlasherFootprint known = deviceFlasherFootprint("29H85xDU7,DU6");
    EXPECT_EQ(known.regions.size(), 3u);
    EXPECT_EQ(known.peripherals.size(), 22u);
    // The first name is unknown, the second is a known part without a kernel. Both give an empty
    // footprint and no message, so callers have to test for emptiness.
    for (const std::string device : {"F29H85x", "29H85xTM8,DM7,DM6"})
    {
        const SecurityFlasherFootprint empty = deviceFlasherFootprint(device);
        EXPECT_TRUE(empty.id.empty() && empty.regions.empty() && empty.peripherals.empty()) << device;
        EXPECT_EQ(empty.ramopen_end, 0u);
    }
}

} // namespace
