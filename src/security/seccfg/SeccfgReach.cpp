// Owners, link extents and the flash kernel's footprint: the questions the reflash analysis asks of an
// image and its decoded access-protection map.
#include "security/seccfg/TiC29SecurityConfig.h"

#include "security/seccfg/SeccfgFields.h"

#include <algorithm>
#include <cstdio>

namespace {

// Fixed width with leading zeros, so addresses line up in messages, unlike seccfg::hex. The buffer
// holds eight digits and the NUL.
std::string upperHex8(uint32_t value)
{
    char text[9];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

} // namespace

std::string extentText(uint32_t start, uint32_t end)
{
    return "0x" + upperHex8(start) + "-0x" + upperHex8(end);
}

std::string hexByteText(uint8_t value)
{
    char text[3];
    std::snprintf(text, sizeof text, "%02X", value);
    return text;
}

// Compares the whole word, so a stray bit in the undecoded positions makes the owner unreachable.
// With hsFsDevice set, 0xC101 is the one accepted word.
bool TiC29SecurityConfig::isReachableMode3Owner(uint16_t ownerWord) const
{
    return ownerWord == 0xC101 || (ownerWord == 0xC002 && !hsFsDevice);
}

// Must list the same words that isReachableMode3Owner accepts; change the two together.
std::string TiC29SecurityConfig::reachableOwnersText() const
{
    std::string text = "0xc101: update enabled, owner CPU1 / LINK1";
    if (!hsFsDevice)
        text += ", or 0xc002: update enabled, owner CPU-HSM / LINK2";
    return text;
}

uint16_t TiC29SecurityConfig::seccfgUpdateOwner() const
{
    return seccfg::read16(image, SECCFG_UPDATE_CFG);
}

// Looks at the stored word alone and ignores hsFsDevice, unlike isReachableMode3Owner.
bool TiC29SecurityConfig::hasHsmSeccfgOwner() const
{
    return seccfg::has(image, SECCFG_UPDATE_CFG, 2) && seccfg::read16(image, SECCFG_UPDATE_CFG) == 0xC002;
}

// Takes the owner of the first code region that contains the start of an executable footprint
// region. If there is none it returns 1 and leaves `defaulted` true, so the caller can tell an
// assumed LINK1 from one found in the map. The rest of the region is left to checkLinkExtent.
int TiC29SecurityConfig::kernelExecuteLink(const SecurityAprMap& map, bool& defaulted) const
{
    defaulted = true;
    for (const auto& region : flasherFootprint.regions)
    {
        if (!region.execute)
            continue;
        for (const auto& entry : map.aprs)
            if (entry.code_region && entry.start <= region.start && region.start <= entry.end)
            {
                defaulted = false;
                return entry.owner_link;
            }
    }
    return 1;
}

// Walks the extent from row to row until one reaches `end`, and sets `reason` only on failure. For
// 0x1000-0x2FFF with rows 0x1000-0x1FFF and 0x2000-0x2FFF, the first pass moves on to 0x2000 and
// the second succeeds. Where rows overlap, the first match in map order decides.
bool TiC29SecurityConfig::checkLinkExtent(const SecurityAprMap& map, int link, uint32_t start, uint32_t end,
                                          bool execute, const std::string& name, std::string& reason) const
{
    // Each pass moves past the end of the row it judged, so every row is visited at most once.
    uint32_t address = start;
    for (;;)
    {
        const auto entry = std::find_if(map.aprs.begin(), map.aprs.end(), [address](const SecurityAprEntry& e) {
            return e.start <= address && address <= e.end;
        });
        if (entry == map.aprs.end())
        {
            reason = "no APR covers 0x" + upperHex8(address) + " (" + name + ")";
            return false;
        }
        const std::string label = "LINK" + std::to_string(link);
        if (std::find(entry->write.begin(), entry->write.end(), link) == entry->write.end())
        {
            reason = label + " has no write on " + extentText(entry->start, entry->end) + " (" + name + ")";
            return false;
        }
        // Write access does not imply execution: the row must be a code region and be owned by
        // this very link.
        if (execute && !(entry->code_region && entry->owner_link == link))
        {
            reason = label + " cannot execute " + extentText(entry->start, entry->end) + " (" + name +
                     "; the row is owned by LINK" + std::to_string(entry->owner_link) +
                     (entry->code_region ? " as a code region)" : " and is not a code region)");
            return false;
        }
        // Tested before the addition below, so a row ending at 0xFFFFFFFF returns here and the
        // address cannot wrap to 0.
        if (entry->end >= end)
            return true;
        address = entry->end + 1;
    }
}

// Checks memory regions first, then peripherals, and stops at the first failure, so `reason` names
// one obstacle even if there are more.
bool TiC29SecurityConfig::checkKernelFootprint(const SecurityAprMap& map, int link, bool ramOpenWindowActive,
                                               std::string& reason) const
{
    for (const auto& region : flasherFootprint.regions)
    {
        // A region is excused only when it lies wholly inside the open window, bounds included.
        // One that sticks out at either end is checked over its full extent.
        if (ramOpenWindowActive && flasherFootprint.ramopen_start <= region.start &&
            region.end <= flasherFootprint.ramopen_end)
            continue;
        if (!checkLinkExtent(map, link, region.start, region.end, region.execute, region.name, reason))
            return false;
    }
    // Peripherals need write access but not execution, and the RAM window does not excuse them.
    for (const auto& peripheral : flasherFootprint.peripherals)
        if (!checkLinkExtent(map, link, peripheral.start, peripheral.end, false, peripheral.name, reason))
            return false;
    return true;
}

std::string TiC29SecurityConfig::describeSsuMode(uint32_t ssuMode)
{
    // Compares all 32 bits, so a known mode with extra bits set falls to the default text.
    switch (ssuMode)
    {
    case SSUMODE_3:
        return "SSU Mode 3 (0x03) - Production";
    case SSUMODE_2:
        return "SSU Mode 2 (0x0C)";
    case SSUMODE_1:
        return "SSU Mode 1 (0x30)";
    default:
        return "Invalid/Unknown";
    }
}

// Expects the bare 3-bit field, as readFacts extracts it, not the whole debug word. Within that
// range 3, 5 and 6 end up as reserved.
std::string TiC29SecurityConfig::describeDebugMode(uint32_t debugMode)
{
    switch (debugMode)
    {
    case 0:
        return "Invalid - reset value (0x0)";
    case 1:
        return "CPU based - CPU/HSM firmware unlocks debug (0x1)";
    case 2:
        return "Password based - unlocked by presenting the password (0x2)";
    case 4:
        return "Disabled - debug access denied (0x4)";
    case 7:
        return "Unprogrammed (0x7)";
    default:
        return "Reserved (0x" + seccfg::hex(debugMode) + ")";
    }
}
