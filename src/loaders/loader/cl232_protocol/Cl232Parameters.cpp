/*
 * Reads job parameters from JSON through LoaderFields, which is built on the caller's message so
 * that refusals end up there. Steps run in order and stop at the first refusal, and nothing here
 * takes back what an earlier step has stored.
 */
#include "loaders/loader/cl232_protocol/Cl232Parameters.h"

#include "loaders/loader/LoaderFields.h"

#include <map>

namespace cl232 {

namespace {

const std::map<std::string, int> kModes = {{"sbl", ModeSbl}, {"mbl", ModeMbl}, {"bl", ModeBl}};

} // namespace

const std::map<std::string, int>& modeNames()
{
    return kModes;
}

bool applyGlobal(const std::string& json, unsigned maxSectors, boost::shared_ptr<TargetAccess>& access,
                 std::uint32_t& sectorMask, std::string& message, const char* notObject)
{
    LoaderFields global(message);
    if (!global.open(json, "global", {"Global expected.", notObject}) || !global.targetAccess(access))
        return false;
    if (!global.member("sector_mask"))
        return true;
    std::uint64_t mask = 0;
    if (!global.sectorMask("sector_mask", mask))
        return false;
    // Tested on the 64-bit value, because the narrowing cast below would silently drop bit 32 and
    // up.
    if (mask >> 32)
    {
        message = "Only up to 32 sectors supported.";
        return false;
    }
    // Shifts only for limits below 32. With maxSectors 16, mask 0x10000 leaves 1 and is refused,
    // while 0xFFFF leaves 0 and passes.
    if (maxSectors < 32 && mask >> maxSectors)
    {
        message = "Only up to " + std::to_string(maxSectors) + " sectors supported.";
        return false;
    }
    sectorMask = static_cast<std::uint32_t>(mask);
    return true;
}

bool applySettings(const std::string& json, Settings& settings, std::string& message)
{
    using Integers = LoaderFields::Integers;
    LoaderFields values(message);
    if (!values.open(json, "settings", {"Settings expected.", "Settings expected."}) ||
        !values.mode(kModes, settings.mode))
        return false;
    // Starting from the current address keeps it when loadNode takes no value.
    std::uint32_t address = settings.targetAddress;
    values.loadNode(Integers::Int32, address);
    settings.targetAddress = static_cast<unsigned char>(address);
    return values.baudRates(Integers::Int32, LoaderFields::ListRefusal::KeepsElementsBefore, settings.baudRates);
}

bool checkSettings(const std::string& json, std::string& message)
{
    LoaderFields values(message);
    return values.open(json, "settings", {"Settings expected.", nullptr});
}

} // namespace cl232
