/*
 * Looks up a bank 0 sector's tag, with a fallback text.
 */
#include "loaders/loader/LoaderSectorTag.h"

std::string erasedSectorTag(const ChipDef& chip, unsigned sector)
{
    std::string tag;
    if (!chip.getErasableSectorTag(0, sector, tag))
        tag = "?";
    return tag;
}
