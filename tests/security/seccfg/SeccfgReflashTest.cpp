// Reflash verdicts for UART and JTAG, their notes and the way back.
#include "SeccfgExplainFixtures.h"

#include "security/seccfg/SecurityExplanationReport.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace seccfgtest;
using Config = TiC29SecurityConfig;

namespace {

using Notes = std::vector<std::string>;

// The texts below are built from this one. Constants within one source file are initialised from
// top to bottom, so it has to stay above UART_OK and JTAG_OK.
const std::string KERNEL = "29h85x-link-agnostic kernel";
// Shared by both transports: without a footprint neither can be judged, and both get verdict 3.
const std::string FOOTPRINT = "The flash kernel's footprint is unavailable, so kernel viability was not checked.";
// In mode 1 both transports get verdict 2 with this reason, and the way-back text stays empty.
const std::string MODE1 = "SSU Mode 1 activates no access protection range, so the kernel's memory and peripheral "
                          "accesses are not checked against this table.";
// Expected in the mode-3 cases whose owner is not the HSM on LINK2, even when UART itself is
// blocked. The mode-2 cases do not carry it.
const std::string UART_NO_WAY_BACK =
    "HSM code provisioning over UART refuses application images in SSU Mode 3, and with this seccfg update owner a "
    "UART security-configuration write does not land, so UART has no way back; JTAG is the only path for mode-3 "
    "programming. Naming the HSM (CPU-HSM / LINK2) as seccfg update owner keeps a UART way back.";
// Replaces the note above when the owner is 0xC002. It does not depend on the UART verdict, but an
// HS-FS device gets neither note.
const std::string UART_HSM_WAY_BACK =
    "HSM code provisioning over UART refuses application images in SSU Mode 3. The way back over UART: a "
    "security-configuration-only container that returns the device to SSU Mode 1, which the HSM writes because it "
    "is the seccfg update owner (CPU-HSM / LINK2); the application then loads over UART.";
// A note and not a refusal: the password gate leaves the JTAG verdict as the other checks find it.
const std::string PASSWORD_GATED = "Debug is password-gated in SSU Mode 3; the probe must present the C29 debug "
                                   "password before it can attach.";
// Added to the UART path when no code row covers the kernel, since the link that was checked is
// then a guess.
const std::string ASSUMED = "No code APR covers the kernel's run address, so the check assumes LINK1, the TRM's "
                            "boot-loader link. Declare the kernel's code region to pin this.";
// Start of the way-back text when an owner is enabled. The owner's name and one of the endings
// below follow.
const std::string OWNER = "The seccfg update owner is ";
const std::string UART_OK =
    "A UART-capable boot mode is reachable and LINK1 holds every region and peripheral the " + KERNEL + " needs.";
const std::string JTAG_OK = "Emulation boot is enabled and LINK1 holds every region and peripheral the " + KERNEL +
                            " needs.";
// Ending for an owner link that a kernel on a surviving path really runs as. It brings its own
// full stop.
const std::string RULE6_OK = " and a surviving reflash path runs a kernel as that link, so the inactive slot can "
                             "still be written.";
// Ending for an HSM owner that does not qualify for the container route: LINK3, or LINK2 on an
// HS-FS device.
const std::string RULE5 = "; a surviving reflash path can request the update through the HSM's authenticated path. "
                          "Whether the HSM checks the requesting link against the owner is not modelled here.";
// Has no full stop because the case adds it: ", UART included." when the UART path survives, a
// bare "." when only JTAG does.
const std::string RULE4 = "; the HSM writes a security-configuration-only container sent over either transport, so "
                          "a surviving reflash path can replace this configuration";

// One configuration and everything the explanation has to say about it. The texts are compared in
// full, so a changed wording in the product has to be changed here too.
struct Case
{
    const char* name;
    // Edits the image and a scratch configuration. Of the latter, explained() carries over only
    // hsFsDevice and two marker values of the footprint id.
    std::function<void(SeccfgImageWriter&, Config&)> setup;
    // 0 means the path survives, 1 that it is blocked, 2 that the mode makes the check pointless,
    // 3 that no ruling was possible.
    int uartVerdict;
    std::string uartReason;
    Notes uartNotes;
    int jtagVerdict;
    std::string jtagReason;
    Notes jtagNotes;
    std::string wayBack;
};

// The edits have to be made before the image is loaded, so the case cannot work on the final
// configuration. It fills a scratch one instead, whose settings are then copied over. Another
// field set there would have no effect.
SecurityExplanation explained(const Case& c)
{
    SeccfgImageWriter w = reflashableImage();
    Config probe;
    c.setup(w, probe);
    // The CRC is recomputed after the edits, so the cases need not do it themselves.
    Config config = explainable(w.fixCrc().bytes);
    config.hsFsDevice = probe.hsFsDevice;
    // The ids are signals to this function: "none" removes the whole footprint, "empty-id" clears
    // only its name and keeps the regions, so the kernel is still checked.
    if (probe.flasherFootprint.id == "none")
        config.flasherFootprint = {};
    else if (probe.flasherFootprint.id == "empty-id")
        config.flasherFootprint.id.clear();
    return config.explainSecurityConfig();
}

void noChange(SeccfgImageWriter&, Config&) {}

} // namespace

TEST(SeccfgReflashPaths, VerdictsReasonsNotesAndWayBack)
{
    // Expected on the JTAG path whenever a case locks RAMOPEN, also when the path is blocked for
    // another reason.
    const std::string lockedNote = "RAMOPEN_LOCK is 0x5A, not the open value 0xA5, so the kernel's RAM regions were "
                                   "checked against the APR table rather than treated as opened by RAMOPEN.";
    // Each case changes a few fields of one reflashable image, so the difference from the first
    // case shows what a field does. With a LINK3 code row the UART kernel runs as LINK3 and is
    // denied the FlasherBss row, verdict 1. The JTAG kernel starts under RAMOPEN as LINK1 and
    // passes, verdict 0, with notes saying that the table alone would refuse it.
    const Case cases[] = {
        {"reflashable", noChange, 0, UART_OK, {UART_NO_WAY_BACK}, 0, JTAG_OK, {},
         OWNER + "CPU1 / LINK1 (enabled)" + RULE6_OK},
        {"mode 1", [](SeccfgImageWriter& w, Config&) { w.set32(0x7F8, 0x30); }, 2, MODE1, {}, 2, MODE1, {}, ""},
        {"unknown mode", [](SeccfgImageWriter& w, Config&) { w.set32(0x7F8, 0xFFFFFFFF); }, 3,
         "SSU_MODE 0xFFFFFFFF is none of SSU Mode 1, 2 or 3, so no ruling is possible.", {}, 3,
         "SSU_MODE 0xFFFFFFFF is none of SSU Mode 1, 2 or 3, so no ruling is possible.", {},
         "Not ruled: the SSU mode is not recognised."},
        {"no footprint, C29 password gate",
         [](SeccfgImageWriter& w, Config& c) {
             c.flasherFootprint.id = "none";
             // The lowest digit is the C29 debug mode: 2 asks for the password, and the later case
             // with 0x4224 disables debug. It adds a note even though the path itself is not ruled
             // on.
             w.set16(0x7A0, 0x4222);
         },
         3, FOOTPRINT, {UART_NO_WAY_BACK}, 3, FOOTPRINT, {PASSWORD_GATED},
         OWNER + "CPU1 / LINK1 (enabled); whether a kernel can run to write the inactive slot was not checked, "
                 "because the kernel footprint is unavailable."},
        {"empty footprint id", [](SeccfgImageWriter&, Config& c) { c.flasherFootprint.id = "empty-id"; }, 0,
         "A UART-capable boot mode is reachable and LINK1 holds every region and peripheral the  kernel needs.",
         {UART_NO_WAY_BACK}, 0,
         "Emulation boot is enabled and LINK1 holds every region and peripheral the  kernel needs.", {},
         OWNER + "CPU1 / LINK1 (enabled)" + RULE6_OK},
        {"RAMOPEN open, LINK3 code row",
         [](SeccfgImageWriter& w, Config&) { w.row(8, 0x20100000, 0x2010F000, 0xCC, 0x0083); }, 1,
         "A kernel entered over UART executes as LINK3, and this configuration denies it what it needs: LINK3 has no "
         "write on 0x200E0000-0x200FFFFF (FlasherBss).",
         {UART_NO_WAY_BACK}, 0, JTAG_OK,
         {"This relies on RAMOPEN opening the kernel's RAM at emulation-boot entry (TRM 9.10); the table alone "
          "would deny it: LINK1 cannot execute 0x20100000-0x2010FFFF (FlasherRuntime; the row is owned by LINK3 as "
          "a code region).",
          "The kernel's code region is owned by LINK3, but an emulation-boot entry runs under RAMOPEN as LINK1, "
          "which is the link checked here."},
         OWNER + "CPU1 / LINK1 (enabled)" + RULE6_OK},
        {"RAM denied to LINK1 but inside the RAMOPEN window",
         [](SeccfgImageWriter& w, Config&) { w.row(7, 0x200E0000, 0x200FF000, 0x30, 0x0002); }, 1,
         "A kernel entered over UART executes as LINK1, and this configuration denies it what it needs: LINK1 has no "
         "write on 0x200E0000-0x200FFFFF (FlasherBss).",
         {"The denied region lies inside the RAMOPEN window. On an HS-FS device RAMOPEN is active at kernel entry and "
          "opens it, so this path is blocked on HS-SE only.",
          UART_NO_WAY_BACK},
         0, JTAG_OK,
         {"This relies on RAMOPEN opening the kernel's RAM at emulation-boot entry (TRM 9.10); the table alone "
          "would deny it: LINK1 has no write on 0x200E0000-0x200FFFFF (FlasherBss)."},
         OWNER + "CPU1 / LINK1 (enabled)" + RULE6_OK},
        {"no code row: LINK1 assumed, RAM locked",
         [](SeccfgImageWriter& w, Config&) {
             // The kernel's run address gets a row that LINK1 owns but that is no code region.
             // Locking RAMOPEN as well makes JTAG answer to the table, so both paths fail on the
             // same row.
             w.row(8, 0x20100000, 0x2010F000, 0xC, 0x0001);
             w.set8(0x7B2, 0x5A);
         },
         1,
         "A kernel entered over UART executes as LINK1, and this configuration denies it what it needs: LINK1 cannot "
         "execute 0x20100000-0x2010FFFF (FlasherRuntime; the row is owned by LINK1 and is not a code region).",
         {ASSUMED, UART_NO_WAY_BACK}, 1,
         "A kernel staged over emulation boot executes as LINK1, and this configuration denies it what it needs: "
         "LINK1 cannot execute 0x20100000-0x2010FFFF (FlasherRuntime; the row is owned by LINK1 and is not a code "
         "region).",
         {lockedNote},
         OWNER + "CPU1 / LINK1 (enabled), but no reflash path survives, so nothing can run to write the inactive "
                 "slot."},
        {"no UART boot, emulation boot off",
         [](SeccfgImageWriter& w, Config&) { w.set8(0x7AB, 0x3C).set8(0x7B1, 0).set8(0x7B2, 0x5A); }, 1,
         "No UART-capable boot mode is reachable (BOOTPIN key 0x3C is neither the ROM default 0xFF nor the SysConfig "
         "default 0x00, and the custom boot definitions list no UART boot mode), so the ROM loader cannot be "
         "entered.",
         {UART_NO_WAY_BACK}, 1,
         "Emulation boot is disabled (EMU_BOOTEN.ENABLE = 0), so JTAG cannot stage a kernel.", {lockedNote},
         OWNER + "CPU1 / LINK1 (enabled), but no reflash path survives, so nothing can run to write the inactive "
                 "slot."},
        {"C29 debug disabled", [](SeccfgImageWriter& w, Config&) { w.set16(0x7A0, 0x4224); }, 0, UART_OK,
         {UART_NO_WAY_BACK}, 1,
         "C29 device debug is disabled (DEBUG_CFG C29DBGEN = 0x4), which is enforced in SSU Mode 3, so no debug "
         "probe can attach.",
         {}, OWNER + "CPU1 / LINK1 (enabled)" + RULE6_OK},
        {"no zone gate on the default password", [](SeccfgImageWriter& w, Config&) { w.set8(0x6C5, 0); }, 0, UART_OK,
         {UART_NO_WAY_BACK}, 1,
         "No zone debug gate opens for the default password Torvex presents to the zones (each zone is disabled, "
         "CPU-based, or carries its own passwords), and in SSU Mode 3 a CPU debug port needs one, so Torvex's JTAG "
         "programming cannot attach.",
         {}, OWNER + "CPU1 / LINK1 (enabled)" + RULE6_OK},
        {"zone gate on a full-debug slot is enough",
         [](SeccfgImageWriter& w, Config&) {
             // Clearing this byte alone blocks JTAG, as the case above shows. The password written
             // below opens another gate.
             w.set8(0x6C5, 0);
             for (size_t i = 0; i < 16; ++i)
                 w.set8(0x720 + i, 0xD2);
         },
         0, UART_OK, {UART_NO_WAY_BACK}, 0, JTAG_OK, {}, OWNER + "CPU1 / LINK1 (enabled)" + RULE6_OK},
        {"HSM owner with OK UART", [](SeccfgImageWriter& w, Config&) { w.set16(0x6BE, 0xC002); }, 0, UART_OK,
         {UART_HSM_WAY_BACK}, 0, JTAG_OK, {}, OWNER + "CPU-HSM / LINK2 (enabled)" + RULE4 + ", UART included."},
        {"HSM owner, UART blocked",
         [](SeccfgImageWriter& w, Config&) { w.set16(0x6BE, 0xC002).set8(0x7AB, 0x3C); }, 1,
         "No UART-capable boot mode is reachable (BOOTPIN key 0x3C is neither the ROM default 0xFF nor the SysConfig "
         "default 0x00, and the custom boot definitions list no UART boot mode), so the ROM loader cannot be "
         "entered.",
         {UART_HSM_WAY_BACK}, 0, JTAG_OK, {}, OWNER + "CPU-HSM / LINK2 (enabled)" + RULE4 + "."},
        {"HSM owner on an HS-FS device falls to rule 5",
         [](SeccfgImageWriter& w, Config& c) {
             w.set16(0x6BE, 0xC002);
             // Takes effect because explained() copies this flag. The HSM owner no longer brings
             // the UART note, and the way back becomes the weaker one.
             c.hsFsDevice = true;
         },
         0, UART_OK, {}, 0, JTAG_OK, {}, OWNER + "CPU-HSM / LINK2 (enabled)" + RULE5},
        {"HSM LINK3 owner", [](SeccfgImageWriter& w, Config&) { w.set16(0x6BE, 0xC003); }, 0, UART_OK,
         {UART_NO_WAY_BACK}, 0, JTAG_OK, {}, OWNER + "CPU-HSM / LINK3 (enabled)" + RULE5},
        {"CPU1 owner on a link no kernel runs as", [](SeccfgImageWriter& w, Config&) { w.set16(0x6BE, 0xC105); }, 0,
         UART_OK, {UART_NO_WAY_BACK}, 0, JTAG_OK, {},
         OWNER + "CPU1 / LINK5 (enabled), but no surviving reflash path runs a kernel as that link: a kernel this "
                 "device can still run cannot write the seccfg."},
        {"CPU5 owner", [](SeccfgImageWriter& w, Config&) { w.set16(0x6BE, 0xC501); }, 0, UART_OK,
         {UART_NO_WAY_BACK}, 0, JTAG_OK, {},
         OWNER + "CPU5 / LINK1 (enabled), which runs on a core this report does not model for kernel viability (the "
                 "verdicts cover CPU1's table); whether a kernel on that core can write the inactive slot is not "
                 "checked."},
        {"mode 2", [](SeccfgImageWriter& w, Config&) { w.set32(0x7F8, 0x0C); }, 0, UART_OK, {}, 0, JTAG_OK, {},
         OWNER + "CPU1 / LINK1 (enabled), and in this mode the seccfg sectors stay updatable by any LINK, so with a "
                 "reflash path surviving the inactive slot can still be written."},
        {"owner disabled, mode 3", [](SeccfgImageWriter& w, Config&) { w.set16(0x6BE, 0x3101); }, 0, UART_OK,
         {UART_NO_WAY_BACK}, 0, JTAG_OK, {},
         "The seccfg update owner is disabled, so the inactive slot can never be written -- this configuration is "
         "permanent."},
        {"owner disabled, mode 2",
         [](SeccfgImageWriter& w, Config&) { w.set16(0x6BE, 0x3101).set32(0x7F8, 0x0C); }, 0, UART_OK, {}, 0,
         JTAG_OK, {},
         "The seccfg update owner is disabled, so the inactive slot can never be written once this policy reaches "
         "SSU Mode 3 (in modes 1 and 2 the seccfg sectors stay updatable by any LINK)."},
    };
    // Every case gets a new image and a new configuration, so their order does not matter.
    for (const auto& c : cases)
    {
        // Adds the case name to each failure below, since the loop would otherwise report the same
        // place for all of them.
        SCOPED_TRACE(c.name);
        const SecurityExplanation e = explained(c);
        // An ASSERT, because the two elements are accessed next. UART comes first and JTAG second,
        // and the transports are checked as well.
        ASSERT_EQ(e.reflash_paths.size(), 2u);
        const auto& uart = e.reflash_paths[0];
        const auto& jtag = e.reflash_paths[1];
        EXPECT_EQ(uart.transport, "UART");
        EXPECT_EQ(jtag.transport, "JTAG");
        EXPECT_EQ(uart.verdict, c.uartVerdict);
        EXPECT_EQ(uart.reason, c.uartReason);
        // Compares the whole list, so a missing note, an additional one or a different order
        // fails.
        EXPECT_EQ(uart.notes, c.uartNotes);
        EXPECT_EQ(jtag.verdict, c.jtagVerdict);
        EXPECT_EQ(jtag.reason, c.jtagReason);
        EXPECT_EQ(jtag.notes, c.jtagNotes);
        EXPECT_EQ(e.way_back, c.wayBack);
    }
}

// Blocked means that there is at least one path and that each has verdict 1. A path that was not
// checked (3) or not applicable (2) is not counted as blocked, so a warning based on this stays
// off when something is unknown.
TEST(SeccfgReflashPaths, AllBlockedTruthTable)
{
    struct Case
    {
        std::vector<int> verdicts;
        bool blocked;
    } const cases[] = {
        {{}, false}, {{1}, true}, {{1, 1}, true}, {{1, 0}, false}, {{1, 2}, false},
        {{3, 1}, false}, {{1, 7}, false}, {{-1, 1}, false},
    };
    for (const auto& c : cases)
    {
        SecurityExplanation e;
        // Only the verdict varies: the transport is the same for each path and the reason is
        // empty, so neither can affect the result.
        for (int verdict : c.verdicts)
            e.reflash_paths.push_back({"UART", verdict, "", {}});
        EXPECT_EQ(reflashPathsAllBlocked(e), c.blocked) << ::testing::PrintToString(c.verdicts);
    }
}
