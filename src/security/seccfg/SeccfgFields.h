#pragma once

// Bounded field reads and number texts shared by the checks and the reports. A field that does not lie
// wholly inside the bytes is absent: `has` says so and the readers give 0.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace seccfg {

using Bytes = std::vector<uint8_t>;

inline bool has(const Bytes& data, size_t offset, size_t width)
{
    return offset <= data.size() && width <= data.size() - offset;
}

inline uint8_t read8(const Bytes& data, size_t offset)
{
    return has(data, offset, 1) ? data[offset] : 0;
}

inline uint16_t read16(const Bytes& data, size_t offset)
{
    return has(data, offset, 2) ? static_cast<uint16_t>(data[offset] | data[offset + 1] << 8) : 0;
}

// The regions of the image CRC: every byte but the passwords and the CRC field itself.
std::vector<std::pair<size_t, size_t>> imageCrcRegions();

// Lower-case hexadecimal without leading zeros.
std::string hex(uint64_t value);

// One access-protection row as the checks and reports read it.
struct AprRow
{
    uint32_t word0 = 0;
    uint32_t word1 = 0;
    uint32_t access = 0;
    uint16_t config = 0;

    uint32_t start() const { return word0 & 0xFFFFF000u; }
    uint32_t end() const { return word1 | 0xFFFu; }
    uint32_t size() const { return end() - start() + 1u; } // modulo 2^32
    unsigned linkId() const { return config & 0xFu; }
    bool disabled() const { return (config & 0x40u) != 0; }
    bool inUse() const { return linkId() != 0 && !disabled(); }
    // The 2-bit access code of link n: bit 0 read, bit 1 write.
    unsigned accessCode(unsigned link) const { return (access >> (2 * link)) & 3u; }
};

constexpr size_t ROW_SIZE = 16;
constexpr int LOGICAL_ROWS = 64;

inline bool rowPresent(const Bytes& data, int n)
{
    return has(data, static_cast<size_t>(n) * ROW_SIZE, ROW_SIZE);
}

AprRow readRow(const Bytes& data, int n);

} // namespace seccfg
