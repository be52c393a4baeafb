// Peripheral grants, yields and the flasher preset, read from the prepared model of the engine.
#include "GeneratorFixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

// These tests stop at the prepared model, before memory is placed or blocks are encoded, so they
// can read grants and yields per link id.
class PeripheralGrants : public GeneratorTest, public ::testing::Test
{
protected:
    // Positions are left in the text. Tests that expect an error catch it with pcall in Lua, which
    // avoids the error prefix of the runner, and strip the position themselves.
    std::string run(const std::string& code) { return runInEngine(generator, code); }
};

// Lua helpers: the peripherals granted to a link id, in device-table order, joined with spaces.
const std::string kGrantedTo = R"(
local function granted_to(model, id)
  local names = {}
  for _, block in ipairs(require('dev_periph').list) do
    local ids = model.grants[block.name]
    if ids and ids[id] then names[#names + 1] = block.name end
  end
  return table.concat(names, ' ')
end
)";

// M is link 3, after LINK1 and LINK2. The expected list runs from 1 to 18 by number, where sorting
// by name would put EPWM10 before EPWM2.
TEST_F(PeripheralGrants, GlobExpandsInDeviceTableOrder)
{
    EXPECT_EQ(run(kGrantedTo + R"(
local c = base(); c.modules = { { name = 'M', periphs_rw = { 'EPWM*_REGS' } } }
return granted_to(init.prepare_models(c).cores.CPU1, 3))"),
              "EPWM1_REGS EPWM2_REGS EPWM3_REGS EPWM4_REGS EPWM5_REGS EPWM6_REGS EPWM7_REGS EPWM8_REGS EPWM9_REGS "
              "EPWM10_REGS EPWM11_REGS EPWM12_REGS EPWM13_REGS EPWM14_REGS EPWM15_REGS EPWM16_REGS EPWM17_REGS "
              "EPWM18_REGS");
}

TEST_F(PeripheralGrants, ListErrorsNameTheirList)
{
    // list is Lua source for the value of periphs_rw, so a case can also supply something that is
    // not a list, such as the number 7.
    struct Case
    {
        std::string list;
        std::string expected;
    };
    // Several cases are near misses: EPWM*_REG lacks the final S, and exclude stands in for
    // except. An exception that removes nothing is an error as well, so a stale entry does not go
    // unnoticed.
    const Case cases[] = {
        {"{ 'EPWM*_REG' }", "CPU1 module \"M\" periphs_rw: glob \"EPWM*_REG\" matches no peripheral (see "
                            "seccfg_peripherals for the device table)"},
        {"{ 'UARTZ_REGS' }", "CPU1 module \"M\" periphs_rw: unknown peripheral \"UARTZ_REGS\" (not an F29H850TU "
                             "register-block name; see seccfg_peripherals)"},
        {"{ '@nothing' }", "CPU1 module \"M\" periphs_rw: unknown peripheral group \"@nothing\" (known groups: "
                           "@crypto, @hsm_flasher, @link2_required)"},
        {"{ 'EPWM1_REGS', except = { 'UARTA_REGS' } }",
         "CPU1 module \"M\" periphs_rw except: UARTA_REGS is not in the wildcard's expansion, so excluding it "
         "changes nothing"},
        {"{ 'EPWM1_REGS', exclude = {} }", "CPU1 module \"M\" periphs_rw: unknown field \"exclude\" (the only named "
                                           "field in a periphs_rw list is `except`)"},
        {"7", "CPU1 module \"M\" periphs_rw: must be a list of peripheral names or the wildcard \"*\" (got 7)"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.list);
        // If preparation succeeded against expectation, e would be the model table and tostring
        // would give its address, so the comparison would still fail.
        const std::string result = run("local c = base(); c.modules = { { name = 'M', periphs_rw = " + c.list
                                        + " } }\nlocal ok, e = pcall(init.prepare_models, c)\nreturn tostring(e)");
        EXPECT_EQ(withoutPosition(result), c.expected);
    }
}

// A wildcard inside a list adds grants without taking them from other links. CPU_SYS_REGS
// therefore belongs to links 2 and 3 at once and no yield is recorded. The excepted UARTA_REGS and
// the isolated SPIA_REGS have no grant at all, and 236 peripherals remain for M.
TEST_F(PeripheralGrants, AdditiveWildcardWithExceptGrantsAllButTheExceptionAndTheIsolated)
{
    EXPECT_EQ(run(kGrantedTo + R"(
local c = base()
c.modules = { { name = 'M', periphs_rw = { '*', except = { 'UARTA_REGS' } } } }
c.isolated_peripherals = { 'SPIA_REGS' }
local m = init.prepare_models(c).cores.CPU1
local count = 0
for _ in granted_to(m, 3):gmatch('%S+') do count = count + 1 end
return string.format('%d %s %s %s %d', count, tostring(m.grants.UARTA_REGS), tostring(m.grants.SPIA_REGS),
  tostring(m.grants.CPU_SYS_REGS[2] and m.grants.CPU_SYS_REGS[3]), #m.yields))"),
              "236 nil nil true 0");
}

// A wildcard given as a plain string, not as a list, gives way to links that name a peripheral.
// LINK2 would receive ESM_CPU1_REGS, but Safety asks for it by name, so link 2 loses it, link 3
// keeps it, and one yield records both sides.
TEST_F(PeripheralGrants, SubtractiveWildcardOnLink2YieldsTheModulesPeripheral)
{
    EXPECT_EQ(run(R"(
local c = base()
c.system_links[1].periphs_rw = '*'
c.modules = { { name = 'Safety', periphs_rw = { 'ESM_CPU1_REGS' } } }
local m = init.prepare_models(c).cores.CPU1
local y = m.yields[1]
return string.format('%d|%s|%s|%s|%s|%s|%s', #m.yields, y.core, y.from, y.peripheral, y.to,
  tostring(m.grants.ESM_CPU1_REGS[2]), tostring(m.grants.ESM_CPU1_REGS[3])))"),
              "1|CPU1|system_links \"LINK2\" periphs_rw|ESM_CPU1_REGS|module \"Safety\" periphs_rw|nil|true");
}

// Here LINK1 has the plain wildcard and LINK2 no list. LINK2 then claims its required set of nine
// peripherals, and the wildcard yields each of them, which gives the count of 9. The yields come
// in device-table order, so CPU_SYS_REGS is first.
TEST_F(PeripheralGrants, WildcardYieldBecomesTheFrontEndsYieldText)
{
    // The front end's wording of a yield record; the generation itself ends before images in this build.
    EXPECT_EQ(run(R"(
local c = base()
c.system_links[2].periphs_rw = '*'
local m = init.prepare_models(c).cores.CPU1
local yields, notes = init.collect_diagnostics({ cores = { CPU1 = m } })
return #yields .. ' ' .. yields[1].peripheral .. ' ' .. yields[1].to)"),
              "9 CPU_SYS_REGS system_links \"LINK2\" periphs_rw");
}

// The plain string and the list form count alike for this rule, although one yields and the other
// adds. The module is reported before the system link.
TEST_F(PeripheralGrants, TwoWildcardsInOneCoreFail)
{
    EXPECT_EQ(withoutPosition(run(R"(
local c = base()
c.system_links[2].periphs_rw = '*'
c.modules = { { name = 'M', periphs_rw = { '*' } } }
local ok, e = pcall(init.prepare_models, c) return e)")),
              "CPU1: module \"M\" periphs_rw and system_links \"LINK1\" periphs_rw both declare periphs_rw = \"*\"; "
              "only one link or module may");
}

TEST_F(PeripheralGrants, IsolatedPeripheralConflicts)
{
    struct Case
    {
        std::string setup;
        std::string expected;
    };
    // The setup runs after SPIA_REGS has been isolated, so a case may add a conflicting grant or
    // replace the isolated list. Naming the peripheral gives a different message depending on
    // whether a wildcard stands beside it; a wildcard alone simply skips isolated peripherals.
    const Case cases[] = {
        {"c.modules = { { name = 'M', periphs_rw = { 'SPIA_REGS' } } }",
         "CPU1 isolated_peripherals: SPIA_REGS is also granted via periphs_rw; grant access through periphs_rw only, "
         "or drop the isolated APR"},
        {"c.modules = { { name = 'M', periphs_rw = { '*', 'SPIA_REGS' } } }",
         "CPU1 module \"M\" periphs_rw: SPIA_REGS is in isolated_peripherals and named explicitly; grant access "
         "through periphs_rw only, or drop the isolated APR"},
        {"c.isolated_peripherals = { 'SPIA_REGS', 'SPIA_REGS' }",
         "CPU1 isolated_peripherals: duplicate peripheral SPIA_REGS (each name emits its own Peripheral APR)"},
        {"c.isolated_peripherals = { 'SPIZ_REGS' }",
         "CPU1 isolated_peripherals: unknown peripheral \"SPIZ_REGS\" (not an F29H850TU register-block name; see "
         "seccfg_peripherals)"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.setup);
        EXPECT_EQ(withoutPosition(run("local c = base(); c.isolated_peripherals = { 'SPIA_REGS' }\n" + c.setup
                                      + "\nlocal ok, e = pcall(init.prepare_models, c) return tostring(e)")),
                  c.expected);
    }
}

// Claims may overlap: PER_CFG_REGS_WD_REGS, ERR_AGG_REGS and ESM_CPU1_REGS appear for both links,
// since neither side uses a wildcard that would have to yield. The boot table is what the profile
// adds to the default here.
TEST_F(PeripheralGrants, Link2WithoutListClaimsTheRequiredSetAndBootPeripheralsGoToLink1)
{
    EXPECT_EQ(run(kGrantedTo + R"(
local c = base()
c.boot = { bootdef_codes = { '01' } }
local m = init.prepare_models(c).cores.CPU1
return granted_to(m, 2) .. ' | ' .. granted_to(m, 1))"),
              "CPU_SYS_REGS PER_CFG_REGS_WD_REGS DCC1_REGS ERR_AGG_REGS ESM_CPU1_REGS ESM_CPU2_REGS ESM_CPU3_REGS "
              "ESM_SYS_REGS ESM_SAFETY_AGG_REGS | PER_CFG_REGS_WD_REGS IPC_CPU1_SEND_REGS_HSM_CH0 "
              "IPC_CPU1_SEND_REGS_HSM_CH1 GPIO_DATA_REGS HSM_MAILBOX UARTA_REGS ERR_AGG_REGS ESM_CPU1_REGS");
}

// The ids do not follow list positions: LINK2 is the first entry but has id 2, and LINK1 is second
// with id 1. Further system links continue at 3, and modules start after the last of them, so
// CommonCode gets 4, which the model also stores as common_code.
TEST_F(PeripheralGrants, LinkIdsNumberSystemLinksBeforeModules)
{
    EXPECT_EQ(run(R"(
local c = base()
c.system_links[3] = { name = 'Extra' }
c.modules = { { name = 'CommonCode' } }
local m = init.prepare_models(c).cores.CPU1
return string.format('%d %d %d %d %d', m.link_ids.LINK2, m.link_ids.LINK1, m.link_ids.Extra, m.link_ids.CommonCode,
  m.common_code))"),
              "2 1 3 4 4");
}

// The preset emits two data regions that both links may write and one code region that LINK1 alone
// executes and writes. They are added to the prepared model and not to the caller's profile, which
// is why c.extra_aprs still prints nil.
TEST_F(PeripheralGrants, FlasherPresetEmitsRegionsAndGrantsTheKernelPeripherals)
{
    EXPECT_EQ(run(kGrantedTo + R"(
local c = base()
c.flasher = { link = 'LINK1', debug_console = true }
local m = init.prepare_models(c).cores.CPU1
local parts = {}
for _, e in ipairs(m.app.extra_aprs) do
  parts[#parts + 1] = string.format('%s:%s:%d:%X:%s:%s', e.name, e.type, e.size_kb, e.fixed_address,
    table.concat(e.links_rw, '+'), tostring(e.execute_link))
end
return table.concat(parts, ' ') .. ' | ' .. tostring(c.extra_aprs) .. ' | ' .. granted_to(m, 1))"),
              "FlasherBss:Data:16:200FC000:LINK1+LINK2:nil HsmStaging:Data:112:200E0000:LINK1+LINK2:nil "
              "FlasherRuntime:Code:64:20100000:LINK1:LINK1 | nil | CPU_SYS_REGS PER_CFG_REGS_WD_REGS CPUTIMER0_REGS "
              "CPUTIMER1_REGS CPUTIMER2_REGS IPC_CPU1_SEND_REGS_HSM_CH0 IPC_CPU1_SEND_REGS_HSM_CH1 "
              "IPC_CPU1_RECV_REGS_HSM_CH0 IPC_CPU1_RECV_REGS_HSM_CH1 GPIO_DATA_REGS GPIO_DATA_READ_REGS HSM_MAILBOX "
              "UARTA_REGS UARTE_REGS DCC1_REGS DCC2_REGS DCC3_REGS ERR_AGG_REGS ESM_CPU1_REGS ESM_CPU2_REGS "
              "ESM_CPU3_REGS ESM_SYS_REGS ESM_SAFETY_AGG_REGS");
}

// system_links[2] is LINK1, the link the flasher runs on. The requirement is checked against the
// resolved grants, so it catches a removal whichever of the listed mechanisms caused it.
TEST_F(PeripheralGrants, FlasherRequirementBrokenByAnExcept)
{
    EXPECT_EQ(withoutPosition(run(R"(
local c = base()
c.flasher = { link = 'LINK1' }
c.system_links[2].periphs_rw = { except = { 'UARTA_REGS' } }
local ok, e = pcall(init.prepare_models, c) return e)")),
              "CPU1 flasher: the kernel requires UARTA_REGS on LINK1, but the resolved configuration does not grant it "
              "(a wildcard yield, an except entry, or isolated_peripherals removed it)");
}

// Mine has the same address, size and type as FlasherBss, so the flasher's link is appended to it.
// The total is 3, one existing entry and two emitted ones. The profile's own entry still has a
// single link, which shows that the grant was made on a copy.
TEST_F(PeripheralGrants, FlasherCoGrantsOnAnExistingEntryWithANote)
{
    EXPECT_EQ(run(R"(
local c = base()
c.flasher = { link = 'LINK1' }
c.extra_aprs = { { name = 'Mine', type = 'Data', size_kb = 16, fixed_address = 0x200FC000, links_rw = { 'LINK2' } } }
local m = init.prepare_models(c).cores.CPU1
local e = m.app.extra_aprs[1]
return #m.app.extra_aprs .. ' ' .. table.concat(e.links_rw, '+') .. ' ' .. #c.extra_aprs[1].links_rw .. ' | '
  .. table.concat(m.flasher_notes, '; '))"),
              "3 LINK2+LINK1 1 | CPU1: flasher region FlasherBss co-grants LINK1 on the existing extra_aprs \"Mine\" at "
              "0x200FC000 instead of emitting a second APR over the same bytes");
}

TEST_F(PeripheralGrants, FlasherPresetFailures)
{
    struct Case
    {
        std::string setup;
        std::string expected;
    };
    // The first three cases reuse a kernel address with one property wrong: user code where the
    // kernel executes, 8 kB instead of 16, and Code instead of Data. Only an entry that matches in
    // extent and type can be shared. The others cover unknown names, a device without a kernel and
    // a misspelled field.
    const Case cases[] = {
        {"c.extra_aprs = { { name = 'Run', type = 'Code', size_kb = 64, fixed_address = 0x20100000 } }",
         "CPU1 flasher: extra_aprs \"Run\" sits at 0x20100000, where the kernel executes (FlasherRuntime); remove the "
         "entry -- the preset emits this region itself, executable by LINK1 alone"},
        {"c.extra_aprs = { { name = 'Bss', type = 'Data', size_kb = 8, fixed_address = 0x200FC000 } }",
         "CPU1 flasher: kernel region FlasherBss (16 kB at 0x200FC000) partially overlaps extra_aprs \"Bss\" (8 kB "
         "at the same address); give them the same extent or move one"},
        {"c.extra_aprs = { { name = 'Bss', type = 'Code', size_kb = 16, fixed_address = 0x200FC000 } }",
         "CPU1 flasher: kernel region FlasherBss is Data but extra_aprs \"Bss\" at the same address is Code; a "
         "co-grant cannot change an APR's type"},
        {"c.flasher.link = 'LINK9'", "CPU1 flasher: link names unknown system link LINK9"},
        {"c.flasher.kernel = 'other'", "CPU1 flasher: unknown kernel \"other\" (known: 29h85x-link-agnostic)"},
        {"c.device = '29P32xSJ1'",
         "CPU1 flasher: the \"29h85x-link-agnostic\" kernel is not built for 29P32xSJ1, so no reflash verdict can be "
         "computed for it. Kernels are shipped for: 29H85xDU7,DU6, 29H85xTU9,TU8, 29P32xSM2,SM1, 29P58xDU5"},
        {"c.flasher.speed = 1",
         "CPU1 flasher: unknown field \"speed\" (a misspelled field would silently fall back to its default)"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.setup);
        // The default flasher table is set before the setup text runs, because some cases change a
        // field inside it and would otherwise index nil.
        EXPECT_EQ(withoutPosition(run("local c = base(); c.flasher = { link = 'LINK1' }\n" + c.setup
                                      + "\nlocal ok, e = pcall(init.prepare_models, c) return tostring(e)")),
                  c.expected);
    }
}

// This value is written back into the profile table. An empty setup gets true; with recovery_safe
// = false nothing is filled in and the result is nil; an explicit false survives in both remaining
// cases. The boot table may be absent, hence the check before reading its field.
TEST_F(PeripheralGrants, RecoverabilityFillsEmulationBootUnlessTheProfileOptsOut)
{
    EXPECT_EQ(run(R"(
local results = {}
for _, setup in ipairs({ {}, { recovery_safe = false }, { boot = { emu_boot_en = false } },
                         { recovery_safe = false, boot = { emu_boot_en = false } } }) do
  local c = base()
  for k, v in pairs(setup) do c[k] = v end
  init.prepare_models(c)
  results[#results + 1] = tostring(c.boot and c.boot.emu_boot_en)
end
return table.concat(results, ' '))"),
              "true nil false false");
}

// Missing parts are filled in per owner. Under hs-se the default is CPU-HSM with LINK2, so zone1
// sets just enable and zone2 just the cpu, while zone3 overrides both. enable stays nil for zones
// that do not set it, but is true for seccfg. Under hs-fs, seccfg falls to CPU1 and LINK1.
TEST_F(PeripheralGrants, UpdateOwnersResolveByRoute)
{
    EXPECT_EQ(run(R"(
local function text(o) return o.cpu .. '/' .. tostring(o.link) .. '/' .. tostring(o.enable) end
local se = init.resolve_update_owners({ route = 'hs-se', update_owners = { zone1 = { enable = false },
  zone2 = { cpu = 'CPU-HSM' }, zone3 = { cpu = 'CPU2', link = 'LINK4' } } })
local fs = init.resolve_update_owners({ route = 'hs-fs' })
return table.concat({ text(se.zone1), text(se.zone2), text(se.zone3), text(se.seccfg), text(fs.seccfg) }, ' '))"),
              "CPU-HSM/LINK2/false CPU-HSM/LINK2/nil CPU2/LINK4/nil CPU-HSM/LINK2/true CPU1/LINK1/true");
}

} // namespace
