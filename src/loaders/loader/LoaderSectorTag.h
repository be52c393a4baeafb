#pragma once

#include "torvex/targets/ChipDef.h"

#include <string>

// The tag an erase report names erasable sector `sector` of bank 0 by; "?" when the chip names none.
std::string erasedSectorTag(const ChipDef& chip, unsigned sector);
