// The profile checks of the configuration model and the application checks, each with its exact message,
// through the generator's own entry (profile text in, message out).
#include "GeneratorFixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One row of the table test. The rows are filled by position, so the order of these fields
// matters: a new field belongs at the end, and a row may stop early once the remaining defaults
// fit. The first three are needed in each row; the last three stand for what the caller sets on
// the generator, as opposed to what the profile text says.
struct CheckCase
{
    std::string name;
    std::string profile;
    // The whole message once the engine position is taken out, compared for equality. Rows that
    // are meant to get through the checks hold kChecksPassed here.
    std::string expected;
    // 0 stands for no override: rows that leave it at 0 still reach the check of the profile's own
    // ssu_mode, while 4 is refused as an override before that.
    int ssuOverride = 0;
    // Route the caller builds for. It has to agree with a route named in the profile, and an empty
    // string leaves it unset.
    std::string route;
    // Fallback route, looked at when the profile names none. With a route in the profile even
    // "nowhere" goes unnoticed; without one the same value is refused.
    std::string defaultRoute;
};

// Builds the inside of a Lua list, without its outer braces. modules(2) gives { name = "M1" },{
// name = "M2" }, and modules(0) gives nothing. The names must differ because a repeated link name
// is a check of its own and would hide the count check. The comma after the last entry is legal in
// Lua.
std::string modules(int count)
{
    std::string text;
    for (int i = 1; i <= count; ++i)
        text += "{ name = \"M" + std::to_string(i) + "\" },";
    return text;
}

// Same scheme as modules(), with names S1, S2 and so on. The empty links list has to be there: a
// sandbox without links is refused for that reason, and the stack count would not be what the row
// tests.
std::string sandboxes(int count)
{
    std::string text;
    for (int i = 1; i <= count; ++i)
        text += "{ name = \"S" + std::to_string(i) + "\", links = {} },";
    return text;
}

// The two system stacks a core may declare. The text ends in a comma so that a row can append a
// third entry and step over the limit.
const std::string kStacks = "{ name = \"S1\" }, { name = \"S2\" },";

// Most rows start from flatProfile(), a profile that passes the checks, and spoil one thing in it,
// so the expected message can have one cause only. The root, modules, stacks and sandboxes texts
// end in a comma, whereas link1 and links begin with one because they continue an entry or list
// that is already open. Rows that need another shape, such as a cores table or LINK2 out of first
// place, spell out the whole profile. When a limit or a message in the engine changes, its row has
// to change with it.
std::vector<CheckCase> checkCases()
{
    // Limits are tested right at their edge. The flat profile already holds LINK1 and LINK2, so 14
    // modules make 16 links and are refused, while 13 make 15 and pass. Two stacks with four
    // sandboxes make 6 stacks and fail; with three they make 5 and pass. upp_revision 0x10000 is
    // one above 0xFFFF and is reported in decimal as 65536. Indexes in messages count from 1 as in
    // Lua, so system_links[1] is the first entry.
    return {
        {"ssu_mode override 4", flatProfile(), "generate: overrides: ssu_mode must be 1, 2 or 3 (got 4)", 4},
        {"route mismatch", flatProfile({.root = "route = \"hs-se\","}),
         "generate: the profile names route \"hs-se\", but it is built for route \"hs-fs\"; remove route from the "
         "profile or build it with the matching command",
         0, "hs-fs"},
        {"override route outside the two", flatProfile(),
         "generate: overrides: route must be \"hs-se\" or \"hs-fs\" (got hs-xx)", 0, "hs-xx"},
        {"default_route kept out by the profile's route", flatProfile({.root = "route = \"hs-fs\","}), kChecksPassed, 0,
         "", "hs-se"},
        {"unchecked default_route ignored under a profile route", flatProfile({.root = "route = \"hs-fs\","}),
         kChecksPassed, 0, "", "nowhere"},
        {"default_route checked when it applies", flatProfile(),
         "generate: overrides: default_route must be \"hs-se\" or \"hs-fs\" (got nowhere)", 0, "", "nowhere"},
        {"ssu_mode 4 in the profile", flatProfile({.root = "ssu_mode = 4,"}),
         "generate: ssu_mode must be 1, 2 or 3 (got 4)"},
        {"upp_revision too large", flatProfile({.root = "upp_revision = 0x10000,"}),
         "generate: upp_revision must be an integer in 0..0xFFFF (got 65536)"},
        {"boot not a table", flatProfile({.root = "boot = 3,"}), "generate: boot must be a table (got number)"},
        {"recovery_safe not a boolean", flatProfile({.root = "recovery_safe = 1,"}),
         "generate: recovery_safe must be a boolean (got number)"},
        {"profile route invalid", flatProfile({.root = "route = \"hs\","}),
         "generate: route must be \"hs-se\" or \"hs-fs\" (got hs)"},
        {"debug gate not a table", flatProfile({.root = "debug = { zone1 = 1 },"}),
         "generate: debug.zone1 must be a table (got number)"},
        {"unknown debug gate", flatProfile({.root = "debug = { c28 = {} },"}),
         "generate: debug: unknown field \"c28\" (a misspelled field would silently fall back to its default)"},
        {"seccfg link None", flatProfile({.root = "update_owners = { seccfg = { cpu = \"CPU1\", link = \"None\" } },"}),
         "generate: update_owners.seccfg: link \"None\" is invalid for the seccfg owner (the checker requires a real "
         "LINK_OWNER)"},
        {"zone1 link None accepted", flatProfile({.root = "update_owners = { zone1 = { cpu = \"CPU1\", link = \"None\" } },"}),
         kChecksPassed},
        {"zone2 link 16", flatProfile({.root = "update_owners = { zone2 = { cpu = \"CPU1\", link = \"LINK16\" } },"}),
         "generate: update_owners.zone2: invalid link LINK16 (expected \"LINK1\"..\"LINK15\", or \"None\" for a "
         "no-link zone owner)"},
        {"owner cpu unknown", flatProfile({.root = "update_owners = { zone3 = { cpu = \"CPU4\" } },"}),
         "generate: update_owners.zone3: invalid cpu CPU4 (expected \"CPU1\", \"CPU2\", \"CPU3\" or \"CPU-HSM\")"},
        {"pin_count 4", flatProfile({.root = "boot = { pin_count = 4 },"}), "generate: boot: pin_count must be 0..3 (got 4)"},
        {"nine bootdef codes",
         flatProfile({.root = "boot = { bootdef_codes = { '00','01','02','03','04','05','06','07','08' } },"}),
         "generate: boot: bootdef_codes has 9 entries; only BOOTDEF0..7 exist"},
        {"bank_mode 2 without CPU3", flatProfile({.root = "device = \"29P32xSM2,SM1\", bank_mode = 2,"}),
         "generate: bank_mode 2 is not available on 29P32xSM2,SM1; it offers 0, 1 (modes 2 and 3 need CPU3, which "
         "this part does not have)"},
        {"unknown device", flatProfile({.root = "device = \"F29H85x\","}),
         "generate: device: unknown device \"F29H85x\"; known devices are 29H85xDM4,DM3, 29H85xDU7,DU6, "
         "29H85xTM8,DM7,DM6, 29H85xTU9,TU8, 29P32xSJ1, 29P32xSM2,SM1, 29P58xDM5, 29P58xDU5"},
        {"policy field inside cores",
         "return { cores = { CPU1 = { ssu_mode = 3, system_links = {}, system_stacks = {}, modules = {}, sandboxes = {} } } }",
         "generate: cores.CPU1: ssu_mode is a system policy field; put it at the top level"},
        {"unsupported core", "return { cores = { CPU4 = {} } }",
         "generate: cores: unsupported core CPU4 (CPU1, CPU2 and CPU3 only)"},
        {"application field at the root of cores", "return { cores = { CPU1 = {} }, modules = {} }",
         "generate: modules at the top level is ignored when cores is present; put it inside cores.CPUn"},
        {"CPU3 in bank mode 0",
         "return { cores = { CPU1 = {}, CPU3 = {} } }",
         "generate: cores.CPU3 needs bank_mode >= 2 (its own flash bank); in bank mode 0/1 a CPU3 app runs entirely "
         "from RAM (TI reserves no CPU1 flash for it)"},
        {"unknown root field", flatProfile({.root = "ssu_mod = 3,"}),
         "generate: config: unknown field \"ssu_mod\" (a misspelled field would silently fall back to its default)"},
        {"shared_regions at a flat root", flatProfile({.root = "shared_regions = {},"}),
         "generate: config: unknown field \"shared_regions\" (a misspelled field would silently fall back to its "
         "default)"},
        {"unknown link field", flatProfile({.link1 = ", code_flsh_kb = 4"}),
         "generate: CPU1 system_links \"LINK1\": unknown field \"code_flsh_kb\" (a misspelled field would silently "
         "fall back to its default)"},
        {"16 links", flatProfile({.modules = modules(14)}), "generate: CPU1: too many links (16); link ids end at LINK15"},
        {"15 links", flatProfile({.modules = modules(13)}), kChecksPassed},
        {"3 system stacks", flatProfile({.stacks = kStacks + "{ name = \"S3\" },"}),
         "generate: CPU1: 3 system_stacks entries; there are exactly two (LINK1's and LINK2's) -- declare further "
         "stacks as sandboxes[]"},
        {"2 stacks and 4 sandboxes", flatProfile({.stacks = kStacks, .sandboxes = sandboxes(4)}),
         "generate: CPU1: too many stacks (6); the sibling-block stack table ends at STACK7, allowing 5 total"},
        {"2 stacks and 3 sandboxes", flatProfile({.stacks = kStacks, .sandboxes = sandboxes(3)}), kChecksPassed},
        {"LINK2 not first",
         "return { system_links = { { name = \"LINK1\", is_link1 = true }, { name = \"LINK2\", is_link2 = true } },"
         " system_stacks = {}, modules = {}, sandboxes = {} }",
         "generate: CPU1: system_links[1] must be the LINK2 entry (is_link2 = true)"},
        {"two LINK1 entries", flatProfile({.links = ", { name = \"X\", is_link1 = true }"}),
         "generate: CPU1: 2 system_links entries are is_link1; exactly one link is LINK1"},
        {"both flags", flatProfile({.link1 = ", is_link2 = true"}),
         "generate: CPU1 system_links \"LINK1\": an entry is is_link1 or is_link2, not both"},
        {"size not a multiple of 4", flatProfile({.link1 = ", rw_data_kb = 6"}),
         "generate: CPU1 system_links \"LINK1\": rw_data_kb must be a positive multiple of 4 kB (got 6)"},
        {"pinned sub-region not declared", flatProfile({.link1 = ", fixed_addresses = { dataAPR_RW = 0x200E0000 }"}),
         "generate: CPU1 system_links \"LINK1\": fixed_addresses.dataAPR_RW names a region this entry does not "
         "declare (a pinned sub-region needs its size field, and combine_ro_rw replaces dataAPR_RW/dataAPR_RO with "
         "dataAPR)"},
        {"duplicate link name", flatProfile({.modules = "{ name = \"LINK1\" },"}),
         "generate: CPU1: duplicate link name \"LINK1\" (system_links and module names share one link namespace)"},
        {"LINK1 joins a sandbox", flatProfile({.sandboxes = "{ name = \"SB\", links = { \"LINK1\" } },"}),
         "generate: CPU1 sandbox \"SB\": \"LINK1\" is pinned to the stack it owns and cannot join a sandbox"},
        {"stack names no system stack", flatProfile({.modules = "{ name = \"M\", stack = \"Nope\" },"}),
         "generate: CPU1 modules \"M\": stack = \"Nope\" does not name a system_stacks entry"},
        {"rw_aprs with a named key", flatProfile({.modules = "{ name = \"M\", rw_aprs = { x = \"A\" } },"}),
         "generate: CPU1 modules \"M\": rw_aprs must be an array (found the named key \"x\"; write rw_aprs = { "
         "\"NAME\", ... })"},
        {"link in two sandboxes",
         flatProfile({.modules = "{ name = \"M\" },",
                      .sandboxes = "{ name = \"A\", links = { \"M\" } }, { name = \"B\", links = { \"M\" } },"}),
         "generate: CPU1 sandbox \"B\": link \"M\" is already added in \"A\""},
        {"LINK2 without flash code",
         "return { system_links = { { name = \"LINK2\", is_link2 = true }, { name = \"LINK1\", is_link1 = true } },"
         " system_stacks = {}, modules = {}, sandboxes = {}, flash_load_size_kb = 16 }",
         "generate: CPU1: system_links[1] (LINK2) needs code_flash_kb (a flash core always carries the LINK2 code "
         "region)"},
        {"a sandbox that is no table", flatProfile({.sandboxes = "5,"}),
         "generate: CPU1 sandbox \"5\": links is required (an array of link names)"},
        {"modules written as one entry without the list braces",
         "return { system_links = { { name = \"LINK2\", is_link2 = true } }, system_stacks = {},"
         " modules = { name = \"M\" }, sandboxes = {} }",
         "generate: CPU1: modules must be a list of entries (found the key \"name\"; write modules = { { ... }, ... "
         "})"},
        {"a profile that returns no table", "return 42", "generate: the profile must return a table (got number)"},
    };
}

// TEST_F needs a class derived from ::testing::Test, and GeneratorTest is the shared base next to
// it. GoogleTest builds a new fixture object for each test, so settings made in one test do not
// reach the next.
class ProfileChecks : public GeneratorTest, public ::testing::Test
{
};

// Runs the table row by row. Both the return value and the text are compared, since the return
// value alone cannot tell a refused profile from one that got through the checks.
TEST_F(ProfileChecks, EachCheckFailsWithItsExactMessage)
{
    for (const auto& check : checkCases())
    {
        // Adds the row's name to each failure reported in this pass of the loop; without it a
        // failure would not say which row it belongs to.
        SCOPED_TRACE(check.name);
        // A new generator per row, because the override, the two routes and the last error are
        // state of the object and would otherwise leak from one row into the next.
        TiC29SeccfgGenerator fresh;
        // A failed init() ends the whole test, as ASSERT returns from the function, so the
        // remaining rows are not run against an engine that did not start.
        ASSERT_TRUE(fresh.init()) << fresh.getLastError();
        // The three settings have to be in place before generateFromScript(), which checks them
        // together with the profile. Rows without them pass 0 and empty strings.
        fresh.setSsuModeOverride(check.ssuOverride);
        fresh.setRoute(check.route);
        fresh.setDefaultRoute(check.defaultRoute);
        // False is expected for the kChecksPassed rows too: in this build the generation still
        // ends with an error after the checks, and that message is how a row shows it got so far.
        EXPECT_FALSE(fresh.generateFromScript(check.profile));
        // The position names a line of the engine's script, which moves with each edit there, so
        // it is removed before comparing.
        EXPECT_EQ(withoutPosition(fresh.getLastError()), check.expected);
    }
}

// Covers what the table leaves out: the raw message with its position still in it, and one
// generator used again after a failure.
TEST_F(ProfileChecks, MessagesCarryTheEnginePositionAndTheGeneratorStaysUsable)
{
    EXPECT_FALSE(generator.generateFromScript(flatProfile({.root = "ssu_mode = 9,"})));
    // MatchesRegex has to match the whole message, so nothing may stand before or after it. The
    // line number is left open as [0-9]+, and the raw string keeps the backslashes for the regex.
    EXPECT_THAT(generator.getLastError(),
                ::testing::MatchesRegex(R"(generate: \[string "init"\]:[0-9]+: ssu_mode must be 1, 2 or 3 \(got 9\))"));
    // Same generator, now with a profile that passes: the error of the first run must be replaced
    // and must not block the second.
    EXPECT_FALSE(generator.generateFromScript(flatProfile()));
    EXPECT_EQ(withoutPosition(generator.getLastError()), kChecksPassed);
    // A failed run must take its values off the Lua stack again; leftovers would pile up with each
    // generation on the same engine.
    EXPECT_EQ(generator.engine().stackDepth(), 0);
}

// The text closes one of its three open braces, so the parser fails at the end of the input and
// the engine's checks are not reached. That is why the prefix is config: and not generate:.
TEST_F(ProfileChecks, ProfileSyntaxErrorsCarryTheConfigPrefixAndNoProfileText)
{
    EXPECT_FALSE(generator.generateFromScript("return { debug = { c29 = { password = \"00112233445566778899AABBCCDDEEFF\" } "));
    // The chunk is called profile, and the 1 is the line in the profile text. Without a chunk name
    // of its own, Lua would put the start of the source into the message.
    EXPECT_THAT(generator.getLastError(), ::testing::StartsWith("config: profile:1:"));
    // A profile can hold passwords and error messages tend to end up in logs, so no part of the
    // value may show up here.
    EXPECT_THAT(generator.getLastError(), ::testing::Not(::testing::HasSubstr("00112233")));
}

// The setter leaves the error to the next generation, which reports a bad name from the caller in
// the same words as a bad name in the profile.
TEST_F(ProfileChecks, AnUnknownDeviceSetByTheCallerFailsEveryGeneration)
{
    generator.setDevice("29H99x");
    EXPECT_FALSE(generator.generateFromScript(flatProfile()));
    // The comparison stops after the first known device, so further names can join the list
    // without touching this test. The table row for an unknown device holds the full list.
    EXPECT_THAT(withoutPosition(generator.getLastError()),
                ::testing::StartsWith("generate: device: unknown device \"29H99x\"; known devices are 29H85xDM4,DM3"));
}

} // namespace
