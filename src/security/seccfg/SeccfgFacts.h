#pragma once

// The facts of a whole (2048-byte) image that the explanation, the reflash verdicts and the warning rules
// read, decoded once.
#include "security/seccfg/SeccfgFields.h"
#include "security/seccfg/SecurityExplanation.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

class TiC29SecurityConfig;

namespace seccfg {

// An update-owner word: LINK bits 0-3, CPU bits 8-10, enabled when UPDATE_EN (bits 12-15) is 0xC.
struct OwnerField
{
    uint16_t word = 0;
    unsigned link = 0;
    unsigned cpu = 0;
    bool enabled = false;
};

OwnerField ownerField(uint16_t word);
// "CPU-HSM", "CPU1".."CPU3", else "CPU?", then " / LINK" and the link.
std::string ownerText(const OwnerField& owner);

constexpr std::array<const char*, 3> ZONE_NAMES = {"Zone1", "Zone2", "Zone3"};

struct ImageFacts
{
    uint32_t mode = 0;
    bool mode3 = false;
    unsigned c29Debug = 0;
    std::array<unsigned, 3> zoneDebug{};
    bool debugLocked = false;
    bool debugCommitted = false;
    std::array<OwnerField, 3> zone{};
    OwnerField seccfgOwner;
    int writableSectors = 0;
    std::vector<std::string> committedWeprot;
    std::vector<std::string> lockedWeprot;
    uint8_t ramopenLock = 0;
    bool ramopenCommitted = false;
    uint8_t bootpinKey = 0;
    bool emulationBoot = false;
    bool bootLoaderLocked = false;
    int sharedRows = 0;

    bool anyZoneUpdatable() const { return zone[0].enabled || zone[1].enabled || zone[2].enabled; }
    bool allZoneDebugOff() const { return zoneDebug[0] == 4 && zoneDebug[1] == 4 && zoneDebug[2] == 4; }
    bool ramopenOpen() const { return ramopenLock == 0xA5; }
};

ImageFacts readFacts(const Bytes& image);

// A password slot of the image: its name, offset and the debug mode that governs it.
struct DebugSlot
{
    const char* name;
    size_t offset;
    unsigned mode;
};
// "C29 device", "Zone1 partial", "Zone1 full", ... "Zone3 full".
std::array<DebugSlot, 7> debugSlots(const ImageFacts& facts);
constexpr size_t PASSWORD_BYTES = 16;
// True when the slot lies inside the image and every byte equals the engine's default debug password.
bool slotHoldsDefaultPassword(const Bytes& image, size_t offset);

// The warning rules (and the irreversible items that depend on the update owners), in their order.
void applyWarningRules(const TiC29SecurityConfig& config, const ImageFacts& facts, const SecurityAprMap& map,
                       const std::string& suffix, SecurityExplanation& explanation);

} // namespace seccfg
