/*
 * Answers device questions for callers that hold no generator, by starting a temporary one.
 */
#include "security/seccfg_gen/TiC29SeccfgGenerator.h"

#include <mutex>

const std::vector<SecurityPeripheralExtent>& devicePeripheralExtents()
{
    static std::once_flag built;
    static std::vector<SecurityPeripheralExtent> extents;
    // A failed start also counts as the one call, so the list then stays empty for the rest of the
    // process.
    std::call_once(built, [] {
        TiC29SeccfgGenerator generator;
        if (generator.init())
            generator.getPeripheralExtents(extents);
    });
    return extents;
}

SecurityFlasherFootprint deviceFlasherFootprint(const std::string& device)
{
    TiC29SeccfgGenerator generator;
    SecurityFlasherFootprint footprint;
    if (!generator.init())
        return footprint;
    // Set before the query, which selects the device in the engine.
    generator.setDevice(device);
    if (!generator.getFlasherFootprint("", false, footprint))
        return SecurityFlasherFootprint{};
    return footprint;
}
