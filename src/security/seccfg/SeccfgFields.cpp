/*
 * Supplies the number text, the CRC regions and the row decoding that the checks and reports
 * share. Row fields are read with bounds checks.
 */
#include "security/seccfg/SeccfgFields.h"

#include "security/seccfg/TiC29SecurityConfig.h"

#include <cstdio>

namespace seccfg {

std::string hex(uint64_t value)
{
    // Sixteen digits for a full 64-bit value plus the terminating NUL.
    char text[17];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return text;
}

std::vector<std::pair<size_t, size_t>> imageCrcRegions()
{
    using Config = TiC29SecurityConfig;
    return {{Config::CRC_REGION_START_1, Config::CRC_REGION_END_1},
            {Config::CRC_REGION_START_2, Config::CRC_REGION_END_2},
            {Config::CRC_REGION_START_3, Config::CRC_REGION_END_3}};
}

AprRow readRow(const Bytes& data, int n)
{
    // A row beyond the data decodes to zeros, and its link 0 makes inUse() false; rowPresent tells
    // it from a stored zero row.
    const size_t base = static_cast<size_t>(n) * ROW_SIZE;
    AprRow row;
    row.word0 = TiC29SecurityConfig::read32(data, base);
    row.word1 = TiC29SecurityConfig::read32(data, base + 4);
    row.access = TiC29SecurityConfig::read32(data, base + TiC29SecurityConfig::APR_ACCESS_OFFSET);
    row.config = read16(data, base + TiC29SecurityConfig::APR_CONFIG_OFFSET);
    return row;
}

} // namespace seccfg
