#pragma once

#include "torvex/targets/ChipDef.h"

#include <string>

// What both CL232 loaders name in their reports beyond the kernel's own replies.
namespace cl232 {

// The tag of erasable sector `sector` in bank 0 for the erase report; "?" when the chip names none.
std::string erasedSectorTag(const ChipDef& chip, unsigned sector);

} // namespace cl232
