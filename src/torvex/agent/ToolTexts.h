#pragma once

// Description texts that several tools share, each kept once and joined into their descriptions (the
// server's instructions carry the first one too).
namespace agent {

inline constexpr const char* kC28xAddressNote =
    "C28x: addresses are word addresses as printed in the .map file; width is bytes per value (2 or 4); "
    "lau_size is inferred from the target.";
inline constexpr const char* kMemoryReadExamples =
    "Examples: C28x F28P65x PARTIDH, address 0x5D00A, width 4; C29x F29H85x RESC, address 0x30200040, width 4.";
inline constexpr const char* kAttachModeNote =
    "Through 'port' it attaches in that server's mode: one started without --non-intrusive halts the target.";
inline constexpr const char* kLiveSystemSafetyNote =
    "SAFETY: halting, resetting, stepping or writing a device that is actively controlling hardware (a motor "
    "drive, a power converter) can be hazardous -- outputs freeze or change state. Confirm with the user before "
    "using this on a live system. ";

} // namespace agent
