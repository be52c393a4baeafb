#pragma once

#include "torvex/cli/RazCommandState.h"

#include <cstdint>
#include <string>
#include <vector>

class Torvex;

// Where the per-CPU security-configuration blocks of an F29x chip lie in flash, and the verdict on an
// analysed security configuration.
namespace cli {

struct SeccfgWindows
{
    // "CPU1", "CPU2" and, when the chip has one, "CPU3", with their blocks' flash addresses.
    std::vector<std::string> cpuNames;
    std::vector<uint32_t> addresses;
    // Common to every block; 0 before the first one is resolved.
    uint32_t blockSize = 0;
};

// Reads the CPUn_SECCFG domains of the chip chip + "-CP" (defineCpChip made it). CPU3 may be absent; CPU1
// and CPU2 must exist, and every block must have the same size.
bool resolveSeccfgWindows(RazCommandState& state, Torvex& engine, const std::string& chip, SeccfgWindows& windows);

// False with exit status 1 for a refused generation or an invalid configuration, and 3 for severe
// (IRRECOVERABLE or LOCKOUT) findings that the user did not allow.
bool seccfgVerdict(RazCommandState& state, bool valid, bool generationRefused, int severeFindings,
    bool allowIrreversible);

} // namespace cli
