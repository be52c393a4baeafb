// Whether a flash kernel can still reach the device over UART or JTAG once the image is in force, and
// whether the configuration itself can still be replaced.
#include "security/seccfg/TiC29SecurityConfig.h"

#include "security/seccfg/SeccfgFacts.h"

#include <algorithm>
#include <cstdio>

using namespace seccfg;

namespace {

// Used as the reason for both transports when no footprint was loaded. Their verdicts then stay
// VERDICT_UNKNOWN, so a missing footprint never counts as a blocked path.
const char* const FOOTPRINT_UNKNOWN =
    "The flash kernel's footprint is unavailable, so kernel viability was not checked.";

std::string upperHex(uint32_t value)
{
    // Eight hex digits are the most a 32-bit value needs, plus the terminator. The text is not
    // zero-padded, so 0x30 gives "30".
    char text[9];
    std::snprintf(text, sizeof text, "%X", value);
    return text;
}

std::string linkName(int link)
{
    return "LINK" + std::to_string(link);
}

// The way back in SSU mode 2 or 3, from the seccfg update owner and the two verdicts.
std::string wayBack(const TiC29SecurityConfig& config, const ImageFacts& facts, bool footprintKnown,
                    int kernelLink, int jtagLink, int uartVerdict, int jtagVerdict)
{
    // The tests below run from the strongest obstacle to the weakest, and each return relies on
    // the ones before it having failed. Moving a branch changes what the later texts may assume,
    // for instance that at least one reflash path is VERDICT_OK.
    const OwnerField& owner = facts.seccfgOwner;
    // A disabled owner settles the answer whatever the verdicts say. Only the permanence differs:
    // it already holds in mode 3, while in mode 2 it is described as taking effect on reaching
    // mode 3.
    if (!owner.enabled)
        return std::string("The seccfg update owner is disabled, so the inactive slot can never be written") +
               (facts.mode3 ? " -- this configuration is permanent."
                            : " once this policy reaches SSU Mode 3 (in modes 1 and 2 the seccfg sectors stay "
                              "updatable by any LINK).");
    const std::string ownerLabel = owner.cpu == 0 ? "CPU-HSM" : "CPU" + std::to_string(owner.cpu);
    const std::string base =
        "The seccfg update owner is " + ownerLabel + " / LINK" + std::to_string(owner.link) + " (enabled)";
    // This has to come before the verdict test. Without a footprint both verdicts are
    // VERDICT_UNKNOWN, which the next test would report as no path surviving.
    if (!footprintKnown)
        return base + "; whether a kernel can run to write the inactive slot was not checked, because the kernel "
                      "footprint is unavailable.";
    // From here on at least one transport is VERDICT_OK, so if UART is not, JTAG must be. The
    // later branches speak of a surviving path on that basis.
    if (uartVerdict != VERDICT_OK && jtagVerdict != VERDICT_OK)
        return base + ", but no reflash path survives, so nothing can run to write the inactive slot.";
    if (facts.mode == TiC29SecurityConfig::SSUMODE_2)
        return base + ", and in this mode the seccfg sectors stay updatable by any LINK, so with a reflash path "
                      "surviving the inactive slot can still be written.";
    // 0xC002 is the owner word for CPU-HSM / LINK2, enabled. It is tested before the general CPU 0
    // case because the HSM then writes the container itself, so the link the kernel runs as does
    // not matter. An HS-FS device skips this branch and falls to the more cautious text below.
    if (owner.word == 0xC002 && !config.hsFsDevice)
        return base + "; the HSM writes a security-configuration-only container sent over either transport, so a "
                      "surviving reflash path can replace this configuration" +
               (uartVerdict == VERDICT_OK ? ", UART included." : ".");
    if (owner.cpu == 0)
        return base + "; a surviving reflash path can request the update through the HSM's authenticated path. "
                      "Whether the HSM checks the requesting link against the owner is not modelled here.";
    if (owner.cpu == 1)
    {
        // The owner link is compared with the link each transport really enters as, and only for a
        // transport whose verdict is OK. Say the owner is LINK1, the kernel's code region belongs
        // to LINK2 and RAMOPEN is open: JTAG enters as LINK1 and can write the slot, but UART
        // enters as LINK2 and cannot. If only UART survives, the result is the text that no path
        // runs as that link.
        const int ownerLink = static_cast<int>(owner.link);
        if ((ownerLink == kernelLink && uartVerdict == VERDICT_OK) ||
            (jtagVerdict == VERDICT_OK && ownerLink == jtagLink))
            return base + " and a surviving reflash path runs a kernel as that link, so the inactive slot can still "
                          "be written.";
        return base + ", but no surviving reflash path runs a kernel as that link: a kernel this device can still "
                      "run cannot write the seccfg.";
    }
    return base + ", which runs on a core this report does not model for kernel viability (the verdicts cover "
                  "CPU1's table); whether a kernel on that core can write the inactive slot is not checked.";
}

} // namespace

bool reflashPathsAllBlocked(const SecurityExplanation& explanation)
{
    // std::all_of is true for an empty range, so without the first test an explanation whose paths
    // were not filled in yet would count as a lockout. UNKNOWN and NOT_ENFORCED are not BLOCKED,
    // so one such path is enough to make this false.
    return !explanation.reflash_paths.empty() &&
           std::all_of(explanation.reflash_paths.begin(), explanation.reflash_paths.end(),
                       [](const SecurityReflashPath& path) { return path.verdict == VERDICT_BLOCKED; });
}

// Appends one UART and one JTAG entry, in that order, on every route through the function. The
// lockout rules in applyWarningRules read these entries, so this has to run before them. Modes 1
// and unrecognised return early; modes 2 and 3 are checked against the APR table and end by
// composing way_back from the two verdicts.
void TiC29SecurityConfig::explainReflashPaths(SecurityExplanation& explanation, const SecurityAprMap& map) const
{
    const ImageFacts facts = readFacts(image);
    // The transport names are also lookup keys: reflashRules finds the entries by comparing with
    // "UART" and "JTAG", so renaming them here would silence its UART-only lockout. Both start as
    // UNKNOWN and keep that verdict unless a branch below rules on them.
    SecurityReflashPath uart{"UART", VERDICT_UNKNOWN, "", {}};
    SecurityReflashPath jtag{"JTAG", VERDICT_UNKNOWN, "", {}};

    // The verdict is NOT_ENFORCED rather than OK because the table was not consulted at all.
    // way_back is left untouched on this route.
    if (facts.mode == SSUMODE_1)
    {
        uart.verdict = jtag.verdict = VERDICT_NOT_ENFORCED;
        uart.reason = jtag.reason = "SSU Mode 1 activates no access protection range, so the kernel's memory and "
                                    "peripheral accesses are not checked against this table.";
        explanation.reflash_paths.push_back(uart);
        explanation.reflash_paths.push_back(jtag);
        return;
    }
    // An unrecognised mode gets no ruling instead of a guess, and the early return keeps the mode
    // 2 and 3 logic below from running on it.
    if (facts.mode != SSUMODE_2 && facts.mode != SSUMODE_3)
    {
        uart.reason = jtag.reason = "SSU_MODE 0x" + upperHex(facts.mode) +
                                    " is none of SSU Mode 1, 2 or 3, so no ruling is possible.";
        explanation.reflash_paths.push_back(uart);
        explanation.reflash_paths.push_back(jtag);
        explanation.way_back = "Not ruled: the SSU mode is not recognised.";
        return;
    }

    // Either list alone makes the footprint usable; it is unknown only when both are empty.
    const bool footprintKnown = !flasherFootprint.regions.empty() || !flasherFootprint.peripherals.empty();
    const std::string kernelLabel = flasherFootprint.id + " kernel";
    bool assumed = true;
    // The link comes from the code APR covering the kernel's run address. When assumed is still
    // true afterwards, no such row was found and LINK1 stands in for it, which the UART notes then
    // disclose.
    const int kernelLink = kernelExecuteLink(map, assumed);
    const bool ramOpen = facts.ramopenOpen();
    // With RAMOPEN open, an emulation-boot kernel enters as LINK1 whoever owns its code region;
    // otherwise the table decides. UART uses kernelLink in both cases, so the two transports can
    // be judged under different links for the same image.
    const int jtagLink = ramOpen ? 1 : kernelLink;
    const char* const assumedNote = "No code APR covers the kernel's run address, so the check assumes LINK1, the "
                                    "TRM's boot-loader link. Declare the kernel's code region to pin this.";

    // UART.
    std::string denied;
    if (!footprintKnown)
        uart.reason = FOOTPRINT_UNKNOWN;
    else
    {
        // Boot reachability is tested first, because the access table does not matter if the ROM
        // loader cannot be entered. Only the first obstacle becomes the reason.
        if (!isUartBootReachable(image))
        {
            uart.verdict = VERDICT_BLOCKED;
            uart.reason = "No UART-capable boot mode is reachable (BOOTPIN key 0x" + hexByteText(facts.bootpinKey) +
                          " is neither the ROM default 0xFF nor the SysConfig default 0x00, and the custom boot "
                          "definitions list no UART boot mode), so the ROM loader cannot be entered.";
        }
        else if (checkKernelFootprint(map, kernelLink, false, denied))
        {
            uart.verdict = VERDICT_OK;
            uart.reason = "A UART-capable boot mode is reachable and " + linkName(kernelLink) +
                          " holds every region and peripheral the " + kernelLabel + " needs.";
        }
        else
        {
            uart.verdict = VERDICT_BLOCKED;
            uart.reason = "A kernel entered over UART executes as " + linkName(kernelLink) +
                          ", and this configuration denies it what it needs: " + denied + ".";
            // The failed check is repeated with RAMOPEN taken into account. If it now passes, the
            // denial lay only in what RAMOPEN opens, and a note limits the block to HS-SE. The
            // verdict stays BLOCKED.
            std::string ignored;
            if (ramOpen && checkKernelFootprint(map, kernelLink, true, ignored))
                uart.notes.push_back("The denied region lies inside the RAMOPEN window. On an HS-FS device RAMOPEN "
                                     "is active at kernel entry and opens it, so this path is blocked on HS-SE only.");
        }
        if (assumed)
            uart.notes.push_back(assumedNote);
    }
    // This stands outside the footprint test, so the limit on UART provisioning is noted even when
    // viability was not checked, and also next to an OK verdict, which covers only boot mode and
    // access rights. The owner word picks between a UART way back and none.
    if (facts.mode3 && !hsFsDevice)
        uart.notes.push_back(
            facts.seccfgOwner.word == 0xC002
                ? "HSM code provisioning over UART refuses application images in SSU Mode 3. The way back over "
                  "UART: a security-configuration-only container that returns the device to SSU Mode 1, which the "
                  "HSM writes because it is the seccfg update owner (CPU-HSM / LINK2); the application then loads "
                  "over UART."
                : "HSM code provisioning over UART refuses application images in SSU Mode 3, and with this seccfg "
                  "update owner a UART security-configuration write does not land, so UART has no way back; JTAG "
                  "is the only path for mode-3 programming. Naming the HSM (CPU-HSM / LINK2) as seccfg update "
                  "owner keeps a UART way back.");

    // JTAG.
    if (!footprintKnown)
        jtag.reason = FOOTPRINT_UNKNOWN;
    else
    {
        // One zone on the default password is enough. The slot at 0x780 is skipped because it is
        // the C29 debug password, not a zone gate, and mode 2 means password-gated. A zone in mode
        // 2 with its own password does not count, nor does one in another mode that happens to
        // hold the default.
        bool zoneGateOpens = false;
        for (const auto& slot : debugSlots(facts))
            if (slot.offset != 0x780 && slot.mode == 2 && slotHoldsDefaultPassword(image, slot.offset))
                zoneGateOpens = true;
        // The obstacles are tried in the order a probe meets them: staging a kernel, attaching to
        // the device, opening a zone gate, then access rights. Disabled emulation boot blocks in
        // mode 2 as well, while the two debug tests apply only in mode 3.
        if (!facts.emulationBoot)
        {
            jtag.verdict = VERDICT_BLOCKED;
            jtag.reason = "Emulation boot is disabled (EMU_BOOTEN.ENABLE = 0), so JTAG cannot stage a kernel.";
        }
        else if (facts.c29Debug == 4 && facts.mode3)
        {
            jtag.verdict = VERDICT_BLOCKED;
            jtag.reason = "C29 device debug is disabled (DEBUG_CFG C29DBGEN = 0x4), which is enforced in SSU Mode "
                          "3, so no debug probe can attach.";
        }
        else if (facts.mode3 && !zoneGateOpens)
        {
            jtag.verdict = VERDICT_BLOCKED;
            jtag.reason = "No zone debug gate opens for the default password Torvex presents to the zones (each "
                          "zone is disabled, CPU-based, or carries its own passwords), and in SSU Mode 3 a CPU "
                          "debug port needs one, so Torvex's JTAG programming cannot attach.";
        }
        else if (checkKernelFootprint(map, jtagLink, ramOpen, denied))
        {
            jtag.verdict = VERDICT_OK;
            jtag.reason = "Emulation boot is enabled and " + linkName(jtagLink) +
                          " holds every region and peripheral the " + kernelLabel + " needs.";
            // The path passed with RAMOPEN counted. Running the same check without it shows
            // whether the pass depends on RAMOPEN, and the note then names what the table alone
            // would deny.
            std::string tableDenied;
            if (ramOpen && !checkKernelFootprint(map, jtagLink, false, tableDenied))
                jtag.notes.push_back("This relies on RAMOPEN opening the kernel's RAM at emulation-boot entry (TRM "
                                     "9.10); the table alone would deny it: " +
                                     tableDenied + ".");
        }
        else
        {
            jtag.verdict = VERDICT_BLOCKED;
            jtag.reason = "A kernel staged over emulation boot executes as " + linkName(jtagLink) +
                          ", and this configuration denies it what it needs: " + denied + ".";
        }
        // Explains why the verdict names LINK1 although the table gives the kernel's code region
        // to another link.
        if (ramOpen && kernelLink != 1)
            jtag.notes.push_back("The kernel's code region is owned by " + linkName(kernelLink) +
                                 ", but an emulation-boot entry runs under RAMOPEN as LINK1, which is the link "
                                 "checked here.");
        if (!ramOpen)
            jtag.notes.push_back("RAMOPEN_LOCK is 0x" + hexByteText(facts.ramopenLock) +
                                 ", not the open value 0xA5, so the kernel's RAM regions were checked against the "
                                 "APR table rather than treated as opened by RAMOPEN.");
    }
    // Added whatever the verdict is, since the zone gates and the C29 password are separate
    // requirements: an OK path still needs the C29 password at the probe.
    if (facts.c29Debug == 2 && facts.mode3)
        jtag.notes.push_back("Debug is password-gated in SSU Mode 3; the probe must present the C29 debug password "
                             "before it can attach.");

    // Both entries must be complete before this point, because push_back stores copies and a note
    // added to the locals afterwards would be lost.
    explanation.reflash_paths.push_back(uart);
    explanation.reflash_paths.push_back(jtag);
    explanation.way_back =
        wayBack(*this, facts, footprintKnown, kernelLink, jtagLink, uart.verdict, jtag.verdict);
}
