#pragma once

#include "security/seccfg/SecurityFootprint.h"

#include <vector>

namespace seccfgtest {

// The default F29H85x part's flash kernel ("29h85x-link-agnostic"): three RAM regions, 22 peripherals, the
// RAMOPEN window 0x200E0000-0x2010FFFF.
SecurityFlasherFootprint defaultKernelFootprint();
// Peripheral register blocks of the part's address map (inclusive ends): those the kernel names and the
// MCAN, UART and ESM runs around them.
std::vector<SecurityPeripheralExtent> devicePeripherals();

} // namespace seccfgtest
