/*
 * Decodes the raw bytes of an image into the plain values of ImageFacts, so that later steps need
 * not know offsets or bit layouts. readFacts does the main pass, using the helpers for write
 * protection names, shared rows and owner words; debugSlots then takes its result to pair password
 * slots with their debug modes. slotHoldsDefaultPassword goes back to the image bytes for a slot's
 * content. Fields outside the image read as 0, which some fields treat as active, so readFacts
 * needs a whole image.
 */
#include "security/seccfg/SeccfgFacts.h"

#include "security/seccfg/SeccfgDebugPassword.h"
#include "security/seccfg/TiC29SecurityConfig.h"

#include <bitset>

namespace seccfg {

namespace {

using Config = TiC29SecurityConfig;

struct WeprotBlock
{
    const char* name;
    size_t offset;
};

// The order here is the order of the names in the reports. Both the sector count and the lock and
// commit names walk this table, so a new block is covered by adding one entry.
constexpr WeprotBlock FLC_BLOCKS[] = {{"FLC1_B0", Config::WEPROT_FLC1_B0},
                                      {"FLC1_B2", Config::WEPROT_FLC1_B2},
                                      {"FLC2_B0", Config::WEPROT_FLC2_B0},
                                      {"FLC2_B2", Config::WEPROT_FLC2_B2}};

// The WEPROT names whose lock or commit byte (at `flcOffset` in an FLC block, `bankOffset` in a bank
// word) is active, which is 0.
std::vector<std::string> weprotNames(const Bytes& image, size_t flcOffset, size_t bankOffset)
{
    // An absent byte also reads as 0 and would count as active, so the result has meaning only for
    // an image that contains all these fields.
    std::vector<std::string> names;
    for (const auto& block : FLC_BLOCKS)
        if (read8(image, block.offset + flcOffset) == 0)
            names.push_back(block.name);
    if (read8(image, Config::WEPROT_CODE + bankOffset) == 0)
        names.push_back("CODE_BANKS");
    if (read8(image, Config::WEPROT_DATA + bankOffset) == 0)
        names.push_back("DATA_BANKS");
    return names;
}

// Counts rows in use to which more than one link has access of some kind. An access word of 0x14
// gives code 1 to links 1 and 2, so that row counts; 0x0C gives code 3 to link 1 alone and does
// not.
int countSharedRows(const Bytes& image)
{
    int shared = 0;
    for (int n = 0; n < LOGICAL_ROWS; ++n)
    {
        const AprRow row = readRow(image, n);
        if (!row.inUse())
            continue;
        int links = 0;
        for (unsigned link = 0; link < 16; ++link)
            links += row.accessCode(link) != 0 ? 1 : 0;
        shared += links > 1 ? 1 : 0;
    }
    return shared;
}

} // namespace

// For example 0xC101 gives link 1, CPU 1, enabled, and 0xC002 gives link 2, CPU 0, enabled. Bits
// 4-7 and 11 are not decoded but stay visible in `word`.
OwnerField ownerField(uint16_t word)
{
    OwnerField owner;
    owner.word = word;
    owner.link = word & 0xFu;
    owner.cpu = (word >> 8) & 7u;
    owner.enabled = ((word >> 12) & 0xFu) == 0xCu;
    return owner;
}

std::string ownerText(const OwnerField& owner)
{
    // The CPU field has three bits and can hold 4 to 7, so the range check keeps the index inside
    // the four names.
    static const char* const names[] = {"CPU-HSM", "CPU1", "CPU2", "CPU3"};
    const std::string name = owner.cpu < 4 ? names[owner.cpu] : "CPU?";
    return name + " / LINK" + std::to_string(owner.link);
}

ImageFacts readFacts(const Bytes& image)
{
    ImageFacts facts;
    facts.mode = Config::read32(image, Config::SSU_MODE);
    facts.mode3 = facts.mode == Config::SSUMODE_3;
    const uint16_t debug = read16(image, Config::DEBUG_CFG);
    facts.c29Debug = debug & 7u;
    for (size_t zone = 0; zone < 3; ++zone)
    {
        // The debug word holds one mode per nibble, with the device in the lowest and zones 1 to 3
        // above it. 0x4442 gives mode 2 for the device and 4 for all three zones, which
        // allZoneDebugOff reports as true.
        facts.zoneDebug[zone] = (debug >> (4 * (zone + 1))) & 7u;
        facts.zone[zone] = ownerField(read16(image, Config::ZONE_CFG + 2 * zone));
    }
    // Here a non-zero byte means active, the reverse of the WEPROT lock and commit bytes, where 0
    // does.
    facts.debugLocked = read8(image, Config::DEBUG_CFG_LOCK) != 0;
    facts.debugCommitted = read8(image, Config::DEBUG_CFG_COMMIT) != 0;
    facts.seccfgOwner = ownerField(read16(image, Config::SECCFG_UPDATE_CFG));
    // A set bit counts as a writable sector. Four blocks with two 32-bit words each give at most
    // 256.
    for (const auto& block : FLC_BLOCKS)
        facts.writableSectors +=
            static_cast<int>(std::bitset<32>(Config::read32(image, block.offset)).count() +
                             std::bitset<32>(Config::read32(image, block.offset + Config::WEPROT_FLC_B_OFFSET)).count());
    facts.committedWeprot = weprotNames(image, Config::WEPROT_FLC_COMMIT_OFFSET, 2);
    facts.lockedWeprot = weprotNames(image, Config::WEPROT_FLC_LOCK_OFFSET, 1);
    facts.ramopenLock = read8(image, Config::RAMOPEN_LOCK);
    facts.ramopenCommitted = read8(image, Config::RAMOPEN_COMMIT) != 0;
    facts.bootpinKey = read8(image, Config::BOOTPIN_CONFIG_KEY);
    facts.emulationBoot = (read8(image, Config::EMU_BOOTEN) & 1u) != 0;
    // Only this exact value counts as locked; other non-zero bytes do not.
    facts.bootLoaderLocked = read8(image, Config::BOOT_LOADER_LOCK) == 0xC9;
    facts.sharedRows = countSharedRows(image);
    return facts;
}

// The partial and full slots of a zone share that zone's mode, because the debug word has one
// field per zone.
std::array<DebugSlot, 7> debugSlots(const ImageFacts& facts)
{
    return {{{"C29 device", 0x780, facts.c29Debug},
             {"Zone1 partial", 0x6C0, facts.zoneDebug[0]},
             {"Zone1 full", 0x6E0, facts.zoneDebug[0]},
             {"Zone2 partial", 0x700, facts.zoneDebug[1]},
             {"Zone2 full", 0x720, facts.zoneDebug[1]},
             {"Zone3 partial", 0x740, facts.zoneDebug[2]},
             {"Zone3 full", 0x760, facts.zoneDebug[2]}}};
}

bool slotHoldsDefaultPassword(const Bytes& image, size_t offset)
{
    // The check must come first, because the loop indexes the image directly. A slot cut off by
    // the end of the image counts as not holding the default.
    if (!has(image, offset, PASSWORD_BYTES))
        return false;
    const SeccfgDebugPassword password = engineDefaultDebugPassword();
    for (size_t i = 0; i < PASSWORD_BYTES; ++i)
        if (image[offset + i] != password[i])
            return false;
    return true;
}

} // namespace seccfg
