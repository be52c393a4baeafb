/*
 * Asks the chip for a sector's name and falls back to a placeholder.
 */
#include "loaders/loader/cl232_protocol/Cl232Reports.h"

namespace cl232 {

std::string erasedSectorTag(const ChipDef& chip, unsigned sector)
{
    std::string tag;
    if (!chip.getErasableSectorTag(0, sector, tag))
        tag = "?";
    return tag;
}

} // namespace cl232
