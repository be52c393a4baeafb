// The warning rules: the dangers of an image graded INFO to IRRECOVERABLE, in rule order (sorted by the
// caller), and the irreversible items that depend on the update owners.
#include "security/seccfg/SeccfgFacts.h"

#include "security/seccfg/TiC29SecurityConfig.h"

#include <algorithm>
#include <cstdio>

namespace seccfg {

namespace {

std::string upperHex(uint32_t value)
{
    // Room for the eight digits of a full 32-bit address and the terminator. No padding is added.
    char text[9];
    std::snprintf(text, sizeof text, "%X", value);
    return text;
}

std::string joined(const std::vector<std::string>& items, const std::string& separator)
{
    std::string text;
    // The separator goes before every item but the first, so a single item stands alone and an
    // empty list gives an empty string.
    for (size_t i = 0; i < items.size(); ++i)
        text += (i == 0 ? "" : separator) + items[i];
    return text;
}

void warn(SecurityExplanation& explanation, std::string title, std::string detail, int severity)
{
    // Warnings are only appended, so the list follows the order in which the rules run.
    explanation.warnings.push_back({std::move(title), std::move(detail), severity});
}

// W1: a row that reaches several peripheral blocks across more unpopulated space than the blocks hold.
void mergedPeripheralSpans(const TiC29SecurityConfig& config, const SecurityAprMap& map,
                           SecurityExplanation& explanation)
{
    for (const auto& entry : map.aprs)
    {
        // Only blocks lying wholly inside the row are counted; one that sticks out at either end
        // is ignored, as is one whose end precedes its start. Ends are inclusive, hence the + 1,
        // and the 64-bit type keeps a block covering the full 32-bit space from wrapping to 0.
        uint64_t sum = 0;
        int count = 0;
        for (const auto& block : config.peripheralExtents)
            if (block.start >= entry.start && block.end <= entry.end && block.start <= block.end)
            {
                sum += uint64_t{block.end} - block.start + 1;
                ++count;
            }
        // With fewer than two blocks nothing was merged. Passing this test also proves that the
        // row's end is not below its start, since a valid block lies within it, so the span below
        // cannot underflow.
        if (count < 2)
            continue;
        const uint64_t span = uint64_t{entry.end} - entry.start + 1;
        // This also protects the unsigned subtraction that follows, which would wrap if the blocks
        // added up to more than the row.
        if (span < sum)
            continue; // overlapping blocks: nothing unpopulated to speak of
        const uint64_t rest = span - sum;
        // The row is reported only when the dead space is larger than the blocks. Two 4 kB blocks
        // reached by a 64 kB row leave 56 kB against 8 kB and are reported; two in a 16 kB row
        // leave 8 kB against 8 kB and are not.
        if (sum >= rest)
            continue;
        warn(explanation, "Merged peripheral APR spans unpopulated space",
             "APR " + std::to_string(entry.index) + " spans 0x" + upperHex(entry.start) + "-0x" + upperHex(entry.end) +
                 " (" + std::to_string(span / 1024) + " kB) to reach " + std::to_string(count) +
                 " register blocks totalling " + std::to_string(sum / 1024) + " kB; the other " +
                 std::to_string(rest / 1024) +
                 " kB is unpopulated address space this grant also opens. Naming the blocks individually costs "
                 "more APR rows and no dead span.",
             SEVERITY_INFO);
    }
}

void seccfgOwnerRules(const ImageFacts& facts, const std::string& suffix, SecurityExplanation& explanation)
{
    // With an enabled owner the seccfg can still be replaced, so frozen zones are recoverable and
    // rate only a CAUTION. The return keeps the irrecoverable findings below for a disabled owner.
    if (facts.seccfgOwner.enabled)
    {
        if (facts.mode3 && !facts.anyZoneUpdatable())
            warn(explanation, "CAUTION: no zone is updatable",
                 "Every zone's flash update authority is disabled. Application flash can only be reprogrammed by "
                 "first re-provisioning the seccfg through its (still enabled) update owner.",
                 SEVERITY_CAUTION);
        return;
    }
    // Recorded in every mode, because the bit is already in the image and becomes binding in mode
    // 3. The warnings after the next test are raised only when it binds now.
    explanation.irreversible.push_back(
        {"seccfg update disabled",
         "The seccfg update owner is disabled; in SSUMODE3 the security configuration itself can never be changed "
         "again." +
             suffix,
         SEVERITY_INFO});
    if (!facts.mode3)
        return;
    std::string frozen = "The seccfg block's own update authority is disabled in a production (SSUMODE3) image. This "
                         "device can NEVER be re-provisioned -- no new keys, no new security policy, no debug "
                         "re-open via a new config. This is irrecoverable.";
    // Either a committed debug policy or debug switched off in all three zones is enough to extend
    // the text; the severity is already the highest.
    if (facts.debugCommitted || facts.allZoneDebugOff())
        frozen += " Combined with the committed/disabled debug policy, there is no recovery path.";
    warn(explanation, "IRRECOVERABLE: seccfg permanently frozen", frozen, SEVERITY_IRRECOVERABLE);
    // The same debug setting with an enabled owner is rated CAUTION in debugAndRamRules. The two
    // conditions exclude each other on the owner flag, so an image gets one of the warnings and
    // not both; change them together.
    if (facts.c29Debug == 4)
        warn(explanation, "IRRECOVERABLE: C29 debug permanently disabled",
             "C29 device debug is disabled and the seccfg cannot be updated to re-open it. JTAG is permanently "
             "unavailable with no CPU/HSM re-open path -- you lose all on-chip debug access forever.",
             SEVERITY_IRRECOVERABLE);
    // Same test as in the enabled case above, but raised to LOCKOUT because the seccfg can no
    // longer be replaced to give a zone its authority back.
    if (!facts.anyZoneUpdatable())
        warn(explanation, "LOCKOUT: no zone is updatable",
             "Every zone's flash update authority is disabled and the seccfg is frozen. Application flash can never "
             "be reprogrammed on-target.",
             SEVERITY_LOCKOUT);
    // A committed protection alone is not enough: some of the 256 sectors must also have lost
    // write access. With all 256 writable the rule stays quiet.
    if (!facts.committedWeprot.empty() && facts.writableSectors < 256)
        warn(explanation, "LOCKOUT: app flash frozen",
             "Application flash is WEPROT-committed and the seccfg update owner is disabled -- the application can "
             "never be erased or rewritten.",
             SEVERITY_LOCKOUT);
}

void cpuHeldAuthority(const ImageFacts& facts, SecurityExplanation& explanation)
{
    // Owner rights are judged as binding only in mode 3; for the other modes the latent-bits
    // warning in debugAndRamRules covers the authority bits.
    if (!facts.mode3)
        return;
    std::vector<std::string> holders;
    // CPU 0 is the HSM, so any other number means a C29 CPU. A disabled owner holds nothing and is
    // skipped, whatever CPU its field names.
    for (size_t zone = 0; zone < 3; ++zone)
        if (facts.zone[zone].enabled && facts.zone[zone].cpu != 0)
            holders.push_back(ZONE_NAMES[zone]);
    // The seccfg is kept apart from the zones because holding it adds a clause to the text: that
    // CPU can then rewrite the policy governing it. Zone1 and the seccfg both held by CPU1 give
    // one warning listing both.
    const bool seccfgHeld = facts.seccfgOwner.enabled && facts.seccfgOwner.cpu != 0;
    if (seccfgHeld)
        holders.push_back("seccfg");
    if (holders.empty())
        return;
    warn(explanation, "CAUTION: update authority held by a CPU, not the HSM",
         "The update owner of " + joined(holders, ", ") +
             " is a C29 CPU. Code running on that CPU can reprogram the flash it owns" +
             (seccfgHeld ? ", including the security configuration that governs it" : "") +
             "; the HSM's authenticated update path is bypassed. TI's shipped defaults name CPU-HSM.",
         SEVERITY_CAUTION);
}

void writableCodeRegions(const SecurityAprMap& map, SecurityExplanation& explanation)
{
    std::vector<std::string> lines;
    for (const auto& entry : map.aprs)
    {
        // Only code regions matter here, since the danger is writing instructions that later run
        // with the owner's rights.
        if (!entry.code_region)
            continue;
        std::vector<std::string> others;
        // The owner's own write access is accepted; every other writer is collected. A region
        // owned by LINK2 and writable by links 2 and 4 is reported for LINK4 alone.
        for (int link : entry.write)
            if (link != entry.owner_link)
                others.push_back("LINK" + std::to_string(link));
        if (!others.empty())
            lines.push_back("APR" + std::to_string(entry.index) + " " + extentText(entry.start, entry.end) +
                            " executes as LINK" + std::to_string(entry.owner_link) + " but is writable by " +
                            joined(others, ", "));
    }
    // All affected regions go into one warning, so a table with many such rows does not flood the
    // report.
    if (!lines.empty())
        warn(explanation, "CAUTION: code region writable by another link",
             "A link other than the execute owner can write instructions into a code region and enter them as the "
             "owner, inheriting the owner's peripheral set: " +
                 joined(lines, "; ") + ". Grant each code region's write access to its execute owner alone.",
             SEVERITY_CAUTION);
}

// W6 and W7. Only slot names and the all-0x00 / all-0xFF marks are reported, never password bytes.
void debugPasswordRules(const Bytes& image, const ImageFacts& facts, SecurityExplanation& explanation)
{
    if (!facts.mode3)
        return;
    std::vector<std::string> degenerate;
    for (const auto& slot : debugSlots(facts))
    {
        // The presence test must come before the iterators below are formed, as a short image
        // would put them past its end. Slots that are not password-gated are skipped, because
        // their key bytes open nothing.
        if (slot.mode != 2 || !has(image, slot.offset, PASSWORD_BYTES))
            continue;
        const auto first = image.begin() + static_cast<std::ptrdiff_t>(slot.offset);
        const auto last = first + static_cast<std::ptrdiff_t>(PASSWORD_BYTES);
        if (std::all_of(first, last, [](uint8_t b) { return b == 0x00; }))
            degenerate.push_back(std::string(slot.name) + " (all 0x00)");
        else if (std::all_of(first, last, [](uint8_t b) { return b == 0xFF; }))
            degenerate.push_back(std::string(slot.name) + " (all 0xFF)");
    }
    if (!degenerate.empty())
        warn(explanation, "CAUTION: degenerate debug password",
             "A password-gated debug slot carries an all-0x00 or all-0xFF key: " + joined(degenerate, ", ") +
                 ". Those are the values an unfilled tool leaves behind and the first a probe tries; set a real "
                 "128-bit password.",
             SEVERITY_CAUTION);
    // Relies on debugSlots putting the C29 slot first. Reordering that list would make this rule
    // test a zone password under the C29 title.
    const DebugSlot c29 = debugSlots(facts)[0];
    // A changed C29 password is legitimate, so this is rated INFO and serves as a reminder of what
    // every later JTAG connection must present. The rule is silent when the slot is not fully
    // present.
    if (c29.mode == 2 && has(image, c29.offset, PASSWORD_BYTES) && !slotHoldsDefaultPassword(image, c29.offset))
        warn(explanation, "C29 debug password is not the engine default",
             "The C29 debug gate carries a password other than the all-0xD2 default. Once this configuration is "
             "active, every JTAG connection has to present it: --debug-password on dared, dared-cp and dared-kp, "
             "the C29 debug password field of the Configure dialog, or `set debug-password` in tvx-gdb. Torvex "
             "presents only the default to the zone gates, so the JTAG path also needs one zone on the default "
             "password (see REFLASH PATHS). Losing the C29 password costs the JTAG recovery path.",
             SEVERITY_INFO);
}

void ownerWithoutKernel(const ImageFacts& facts, const SecurityAprMap& map, SecurityExplanation& explanation)
{
    // Applies only where CPU1 is the enabled owner in mode 3. A table with no rows is passed over,
    // as it gives nothing to judge the execute links by.
    if (!facts.mode3 || !facts.seccfgOwner.enabled || facts.seccfgOwner.cpu != 1 || map.aprs.empty())
        return;
    const int link = static_cast<int>(facts.seccfgOwner.link);
    // One code region run by the owner link is enough, wherever it lies. Whether the kernel fits
    // there is not asked here; explainReflashPaths checks the footprint.
    if (std::any_of(map.aprs.begin(), map.aprs.end(),
                    [link](const SecurityAprEntry& e) { return e.code_region && e.owner_link == link; }))
        return;
    // For LINK1 the missing code region does not matter in this case, so warning would be a false
    // lockout. The exception needs emulation boot enabled and a lock value other than 0x5A.
    if (link == 1 && facts.ramopenLock != 0x5A && facts.emulationBoot)
        return; // an emulation-boot kernel runs as LINK1 under RAMOPEN
    const std::string name = "LINK" + std::to_string(link);
    warn(explanation, "LOCKOUT: an enabled owner no kernel can run as",
         "The seccfg update owner is CPU1 / " + name + ", but no code APR in this table executes as " + name +
             ", so nothing can run under the authority that may replace the configuration. Make that link the "
             "execute owner of the kernel's code region, or name an owner a kernel does run as.",
         SEVERITY_LOCKOUT);
}

void reflashRules(const TiC29SecurityConfig& config, const ImageFacts& facts, SecurityExplanation& explanation)
{
    // Works on the verdicts already stored in the explanation. With no paths recorded it is false,
    // so running this rule before explainReflashPaths would lose the lockout without any sign.
    if (reflashPathsAllBlocked(explanation))
    {
        std::string detail = "Every reflash path is blocked, so once this configuration is in force no flash kernel "
                             "can run to replace it";
        // The reason of each path is appended, so the warning can be understood without the
        // section on reflash paths.
        for (const auto& path : explanation.reflash_paths)
            detail += "; " + path.transport + ": " + path.reason;
        warn(explanation, "LOCKOUT: no reflash path survives", detail, SEVERITY_LOCKOUT);
    }
    // The UART-only rule does not apply when the HSM is the enabled owner, since a
    // security-configuration container over UART can then return the device to mode 1, nor to
    // HS-FS devices or modes other than 3.
    if (!facts.mode3 || config.hsFsDevice || facts.seccfgOwner.word == 0xC002)
        return;
    const auto& paths = explanation.reflash_paths;
    const bool jtagOk = std::any_of(paths.begin(), paths.end(), [](const SecurityReflashPath& p) {
        return p.transport == "JTAG" && p.verdict == VERDICT_OK;
    });
    const bool uartOk = std::any_of(paths.begin(), paths.end(), [](const SecurityReflashPath& p) {
        return p.transport == "UART" && p.verdict == VERDICT_OK;
    });
    // In mode 3 an OK verdict for UART means the footprint was known, and JTAG then gets either OK
    // or BLOCKED. Not OK can therefore be worded as blocked. When neither path is OK, the rule
    // above has already reported it.
    if (!jtagOk && uartOk)
        warn(explanation, "LOCKOUT: UART is the only surviving reflash path",
             "JTAG is blocked and UART is the only transport left to reflash this device, but HSM code provisioning "
             "over UART refuses application images in SSU Mode 3, and with this seccfg update owner a UART "
             "security-configuration write does not land, so this configuration cannot be replaced. Name the HSM "
             "(CPU-HSM / LINK2) as seccfg update owner, keep emulation boot, the C29 debug gate and one zone gate "
             "on the default password open, or program such parts over JTAG before activating it.",
             SEVERITY_LOCKOUT);
}

void debugAndRamRules(const ImageFacts& facts, const std::string& suffix, SecurityExplanation& explanation)
{
    const bool allZonesEnabled = facts.zone[0].enabled && facts.zone[1].enabled && facts.zone[2].enabled;
    // The inner condition describes an image with no latent bits, so one deviation is enough to
    // warn: a disabled seccfg owner or zone, a committed debug or RAMOPEN setting, or a committed
    // WEPROT entry. A mode 1 image with only Zone2 disabled gets this warning once, and so does
    // one with all of them set.
    if (!facts.mode3 && !(facts.seccfgOwner.enabled && allZonesEnabled && !facts.debugCommitted &&
                          !facts.ramopenCommitted && facts.committedWeprot.empty()))
        warn(explanation, "CAUTION: latent authority bits (recoverable in this mode)",
             "This image carries committed/disabled authority bits, but in SSUMODE1/2 they are not binding: the "
             "SECCFG sectors remain updatable by any LINK and flash write/erase protections are inactive (TRM "
             "9.9.2/9.9.4). The same bits become permanent if the device is later moved to SSUMODE3 with them still "
             "set.",
             SEVERITY_CAUTION);
    // Counterpart of the irrecoverable C29 finding in seccfgOwnerRules. The enabled owner is what
    // keeps this at CAUTION, since a new seccfg can open debug again.
    if (facts.mode3 && facts.c29Debug == 4 && facts.seccfgOwner.enabled)
        warn(explanation, "CAUTION: C29 debug disabled",
             "C29 device debug is disabled, which removes the JTAG recovery path: no probe can attach, so a kernel "
             "can no longer be staged over emulation boot. It can only be re-opened by re-provisioning the seccfg "
             "(which requires the seccfg update owner, still enabled).",
             SEVERITY_CAUTION);
    // Left out when debug is committed, so this milder advice covers only a policy that has not
    // been made permanent.
    if (facts.mode3 && facts.allZoneDebugOff() && !facts.debugCommitted)
        warn(explanation, "CAUTION: all zone debug disabled",
             "All three zones have debug disabled. Verify you retain a way to debug the application before "
             "flashing.",
             SEVERITY_CAUTION);
    // Locked without committed is the weaker state, which a reset clears. The mode is not tested,
    // so this can appear in any mode.
    if (facts.debugLocked && !facts.debugCommitted)
        warn(explanation, "CAUTION: debug register locked",
             "DEBUG_CFG is locked (not committed). The lock clears on reset, but the register cannot be rewritten "
             "within a session.",
             SEVERITY_CAUTION);
    // The commit matters here only together with the value 0x5A in mode 3; a commit over another
    // lock value raises nothing in this rule.
    if (facts.ramopenCommitted && facts.mode3 && facts.ramopenLock == 0x5A)
        warn(explanation, "CAUTION: RAMOPEN committed",
             "RAM access is locked after boot and committed for every power-on cycle." + suffix, SEVERITY_CAUTION);
}

} // namespace

// Runs the rules in the order given by their numbers and only appends to the explanation. The
// reflash paths must already be in it, because the lockout rules read their verdicts and reasons.
// The suffix is caller text added to the irreversible items and to the RAMOPEN warning.
void applyWarningRules(const TiC29SecurityConfig& config, const ImageFacts& facts, const SecurityAprMap& map,
                       const std::string& suffix, SecurityExplanation& explanation)
{
    mergedPeripheralSpans(config, map, explanation);                                  // W1
    // Each disabled zone becomes an irreversible item instead of a warning, in every mode. Whether
    // the loss of all three zones is a caution or a lockout is decided in seccfgOwnerRules, which
    // knows if the seccfg can still be replaced.
    for (size_t zone = 0; zone < 3; ++zone)                                           // W2
        if (!facts.zone[zone].enabled)
        {
            const std::string name = ZONE_NAMES[zone];
            explanation.irreversible.push_back(
                {name + " update disabled",
                 name + " flash update authority is disabled (UPDATE_EN = 0x3); in SSUMODE3 that zone's flash "
                        "cannot be reprogrammed on-target." +
                     suffix,
                 SEVERITY_INFO});
        }
    seccfgOwnerRules(facts, suffix, explanation);                                     // W3
    cpuHeldAuthority(facts, explanation);                                             // W4
    writableCodeRegions(map, explanation);                                            // W5
    debugPasswordRules(config.image, facts, explanation);                             // W6, W7
    ownerWithoutKernel(facts, map, explanation);                                      // W8
    reflashRules(config, facts, explanation);                                         // W9, W10
    debugAndRamRules(facts, suffix, explanation);                                     // W11 to W15
}

} // namespace seccfg
