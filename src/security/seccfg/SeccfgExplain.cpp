// The explanation of one image: the decoded APR map, what the image does, what becomes irreversible and
// the summary. The reflash verdicts and warning rules are steps of the same procedure, in their own files.
#include "security/seccfg/TiC29SecurityConfig.h"

#include "security/seccfg/SeccfgFacts.h"

#include <algorithm>

using namespace seccfg;

namespace {

const char* const DISABLED_OWNER_DETAIL = "DISABLED (UPDATE_EN = 0x3) -- enforced in SSUMODE3; see warnings.";

std::string joined(const std::vector<std::string>& items, const std::string& separator)
{
    std::string text;
    for (size_t i = 0; i < items.size(); ++i)
        text += (i == 0 ? "" : separator) + items[i];
    return text;
}

void addDoes(SecurityExplanation& explanation, std::string title, std::string detail)
{
    explanation.does.push_back({std::move(title), std::move(detail), SEVERITY_INFO});
}

std::string weprotDetail(const ImageFacts& facts)
{
    const int writable = facts.writableSectors;
    const int protectedSectors = 256 - writable;
    std::string detail = std::to_string(protectedSectors) + " flash sector(s) (~" +
                         std::to_string(protectedSectors * 4) + " kB) write/erase protected, " +
                         std::to_string(writable * 4) + " kB writable";
    if (!facts.committedWeprot.empty())
        detail += "; committed";
    else if (!facts.lockedWeprot.empty())
        detail += "; locked (until reset)";
    else
        detail += "; not locked/committed (changeable while an update owner remains)";
    return detail + ".";
}

std::string ramOpenDetail(const ImageFacts& facts)
{
    std::string detail;
    if (facts.ramopenLock == 0x5A)
        detail = "RAM access is LOCKED after boot (0x5A)";
    else if (facts.ramopenLock == 0xA5)
        detail = "RAM access is open after boot (0xA5)";
    else
        detail = "RAMOPEN_LOCK = 0x" + hex(facts.ramopenLock);
    if (facts.ramopenCommitted)
        detail += ", one-time committed";
    return detail + ".";
}

std::string bootDetail(uint8_t key)
{
    switch (key)
    {
    case 0x5A:
        return "Custom boot modes enabled (BOOTPIN key 0x5A).";
    case 0xFF:
        return "ROM-default boot modes (BOOTPIN key 0xFF; boot pins honored).";
    case 0x00:
        return "SysConfig default boot modes (BOOTPIN key 0x00; the boot ROM's own default boot-mode table "
               "applies, boot pins honored).";
    default:
        return "Unrecognized boot configuration (BOOTPIN key 0x" + hex(key) +
               "; none of the ROM default 0xFF, the SysConfig default 0x00, or a custom configuration 0x5A).";
    }
}

void addWhatItDoes(SecurityExplanation& explanation, const ImageFacts& facts)
{
    using Config = TiC29SecurityConfig;
    addDoes(explanation, "SSU mode",
            Config::describeSsuMode(facts.mode) +
                (facts.mode3 ? "" : " (debug/zone protections are only enforced in SSU Mode 3)"));
    addDoes(explanation, "C29 device debug", Config::describeDebugMode(facts.c29Debug));
    addDoes(explanation, "Per-zone debug",
            "Zone1: " + Config::describeDebugMode(facts.zoneDebug[0]) +
                " | Zone2: " + Config::describeDebugMode(facts.zoneDebug[1]) +
                " | Zone3: " + Config::describeDebugMode(facts.zoneDebug[2]));
    if (facts.debugLocked)
        addDoes(explanation, "Debug register lock", "DEBUG_CFG is locked (write-protected until the next reset).");
    for (size_t zone = 0; zone < 3; ++zone)
    {
        const std::string name = ZONE_NAMES[zone];
        if (facts.zone[zone].enabled)
            addDoes(explanation, name + " flash update owner", ownerText(facts.zone[zone]) + " (enabled).");
        else
            addDoes(explanation, name + " flash update", DISABLED_OWNER_DETAIL);
    }
    if (facts.seccfgOwner.enabled)
        addDoes(explanation, "seccfg update owner", ownerText(facts.seccfgOwner) + " (enabled).");
    else
        addDoes(explanation, "seccfg update", DISABLED_OWNER_DETAIL);
    addDoes(explanation, "Write/erase protection (WEPROT)", weprotDetail(facts));
    addDoes(explanation, "RAM open policy", ramOpenDetail(facts));
    addDoes(explanation, "Boot policy", bootDetail(facts.bootpinKey));
    addDoes(explanation, "Emulation boot",
            facts.emulationBoot ? "Enabled (JTAG emulation boot is available as a recovery path)."
                                : "Disabled (no JTAG emulation-boot recovery path).");
    if (facts.bootLoaderLocked)
        addDoes(explanation, "Boot loader", "Boot loader is LOCKED (0xC9).");
    if (facts.sharedRows > 0)
        addDoes(explanation, "Cross-core / multi-link sharing",
                std::to_string(facts.sharedRows) + " region(s) grant access to more than one link.");
}

std::string irreversibleSuffix(const ImageFacts& facts)
{
    if (!facts.mode3)
        return " [not binding in SSUMODE1/2: the seccfg stays updatable by any LINK]";
    return facts.seccfgOwner.enabled ? " [changeable only by re-provisioning through the seccfg update owner]"
                                     : " [PERMANENT: the seccfg update owner is disabled]";
}

} // namespace

std::string severityName(int severity)
{
    static const char* const names[] = {"INFO", "CAUTION", "LOCKOUT", "IRRECOVERABLE"};
    return names[std::clamp(severity, SEVERITY_INFO, SEVERITY_IRRECOVERABLE)];
}

void sortWarnings(SecurityExplanation& explanation)
{
    std::stable_sort(explanation.warnings.begin(), explanation.warnings.end(),
                     [](const SecurityFinding& a, const SecurityFinding& b) { return a.severity > b.severity; });
}

void appendAprMapToExplanation(SecurityExplanation& explanation, const SecurityAprMap& map,
                               const std::string& suffix)
{
    explanation.cores.push_back(map);
    std::vector<std::string> committed;
    for (const auto& entry : map.aprs)
        if (entry.committed)
            committed.push_back("APR" + std::to_string(entry.index));
    if (committed.empty() && map.apr_committed_unused <= 0)
        return;
    std::string detail = "APR row(s) committed for every power-on cycle: " + joined(committed, ", ");
    if (!committed.empty() && map.apr_committed_unused >= 1)
        detail += " and ";
    if (map.apr_committed_unused > 0)
        detail += std::to_string(map.apr_committed_unused) + " unused row(s)";
    explanation.irreversible.push_back({map.core + " APR_COMMIT", detail + "." + suffix, SEVERITY_INFO});
}

SecurityAprMap TiC29SecurityConfig::explainAprMap() const
{
    SecurityAprMap map;
    map.core = getCpuLabel();
    if (image.size() != SECCFG_SIZE)
        return map;
    for (int n = 0; n < NUM_APR; ++n)
    {
        const AprRow row = readRow(image, n);
        const bool locked = (row.word0 & 1u) != 0;
        const bool committed = (row.word1 & 1u) != 0;
        if (locked)
            ++map.apr_locked_rows;
        if (!row.inUse())
        {
            if (committed)
                ++map.apr_committed_unused;
            continue;
        }
        SecurityAprEntry entry;
        entry.index = n;
        entry.start = row.start();
        entry.end = row.end();
        entry.owner_link = static_cast<int>(row.linkId());
        entry.code_region = (row.config & 0x80u) != 0;
        entry.locked = locked;
        entry.committed = committed;
        for (unsigned link = 0; link < 16; ++link)
        {
            if ((row.accessCode(link) & 1u) != 0)
                entry.read.push_back(static_cast<int>(link));
            if ((row.accessCode(link) & 2u) != 0)
                entry.write.push_back(static_cast<int>(link));
        }
        const unsigned high = row.config >> 8;
        entry.api_link = (high & 0x40u) != 0 ? static_cast<int>(high & 0xFu) : -1;
        map.aprs.push_back(std::move(entry));
        ++map.apr_active;
    }
    return map;
}

SecurityExplanation TiC29SecurityConfig::explainSecurityConfig() const
{
    SecurityExplanation explanation;
    if (image.size() != SECCFG_SIZE)
    {
        addDoes(explanation, "Not decodable",
                "seccfg image is not " + std::to_string(SECCFG_SIZE) + " bytes; cannot explain.");
        explanation.summary = "Unusable seccfg image.";
        return explanation;
    }
    const ImageFacts facts = readFacts(image);
    addWhatItDoes(explanation, facts);

    const std::string suffix = irreversibleSuffix(facts);
    if (facts.debugCommitted)
        explanation.irreversible.push_back(
            {"DEBUG_CFG_COMMIT", "Debug configuration is committed for every power-on cycle." + suffix});
    if (facts.ramopenCommitted)
        explanation.irreversible.push_back(
            {"RAMOPEN_COMMIT", "The RAM-open lock is committed for every power-on cycle." + suffix});
    if (!facts.committedWeprot.empty())
        explanation.irreversible.push_back(
            {"WEPROT_*_COMMIT", "Write/erase protection is committed for every power-on cycle for: " +
                                    joined(facts.committedWeprot, ", ") + "." + suffix});

    const SecurityAprMap map = explainAprMap();
    appendAprMapToExplanation(explanation, map, suffix);
    explainReflashPaths(explanation, map);
    applyWarningRules(*this, facts, map, suffix, explanation);
    sortWarnings(explanation);

    const auto irrecoverable = std::count_if(explanation.warnings.begin(), explanation.warnings.end(),
                                             [](const SecurityFinding& w) { return w.severity == SEVERITY_IRRECOVERABLE; });
    explanation.summary = describeSsuMode(facts.mode) + "; " + std::to_string(explanation.irreversible.size()) +
                          " irreversible item(s), " + std::to_string(explanation.warnings.size()) + " warning(s)";
    if (irrecoverable > 0)
        explanation.summary += " (" + std::to_string(irrecoverable) + " IRRECOVERABLE-risk)";
    explanation.summary += ".";
    return explanation;
}
