#pragma once

#include <array>
#include <cstdint>

// The debug password the programming engine presents to the zone gates, which the generator also writes
// into every slot it does not configure. A setting, not a constant: a host may replace it at start from
// its settings; every reader goes through engineDefaultDebugPassword().
using SeccfgDebugPassword = std::array<uint8_t, 16>;

// 16 bytes of 0xD2 unless a host set another value.
SeccfgDebugPassword engineDefaultDebugPassword();
void setEngineDefaultDebugPassword(const SeccfgDebugPassword& password);
