// Loading an image and the accessors that work on its raw bytes.
#include "security/seccfg/TiC29SecurityConfig.h"

#include "security/seccfg/SeccfgFields.h"

namespace {

// Precomputes the effect of eight bit steps for each byte value, using the reflected CRC-32
// polynomial. calculateCrc32 shifts right to match this bit order.
constexpr std::array<uint32_t, 256> makeCrcTable()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i)
    {
        uint32_t value = i;
        for (int bit = 0; bit < 8; ++bit)
            value = (value & 1u) ? (value >> 1) ^ 0xEDB88320u : value >> 1;
        table[i] = value;
    }
    return table;
}

} // namespace

const std::array<uint32_t, 256> TiC29SecurityConfig::CRC32_TABLE = makeCrcTable();

// A failed load leaves the earlier image and type in place and sets lastError. The length is not
// checked beyond being non-empty, so accessors must cope with short images.
bool TiC29SecurityConfig::loadSecurityConfig(CertificateType type, const Bytes& data)
{
    lastError.clear();
    if (data.empty())
    {
        lastError = "CPU security config data is empty";
        return false;
    }
    if (!isSecurityConfigurationCertificate(type))
    {
        lastError = "Invalid certificate type for security configuration";
        return false;
    }
    image = data;
    certificateType = type;
    return true;
}

uint32_t TiC29SecurityConfig::read32(const Bytes& data, size_t offset)
{
    if (!seccfg::has(data, offset, 4))
        return 0;
    // Little-endian. Each byte is widened before its shift, since a promoted int could overflow
    // into its sign bit at << 24.
    return static_cast<uint32_t>(data[offset]) | static_cast<uint32_t>(data[offset + 1]) << 8 |
           static_cast<uint32_t>(data[offset + 2]) << 16 | static_cast<uint32_t>(data[offset + 3]) << 24;
}

// Runs one CRC through all regions in order, as if their bytes were joined, so their order
// matters. `end` is exclusive and regions are clipped to the data. The nine bytes "123456789" in
// one region give 0xCBF43926.
uint32_t TiC29SecurityConfig::calculateCrc32(const Bytes& data, const Regions& regions)
{
    if (regions.empty())
        return 0;
    uint32_t crc = 0xFFFFFFFFu;
    for (const auto& [start, end] : regions)
        for (size_t i = start; i < end && i < data.size(); ++i)
            crc = CRC32_TABLE[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

// Both status words must match; a single one is not enough.
bool TiC29SecurityConfig::isSecurityConfigPresent(const Bytes& data)
{
    return data.size() >= 1984 && read32(data, SECCFG_STATUS_1) == SECCFG_STATUS &&
           read32(data, SECCFG_STATUS_2) == SECCFG_STATUS;
}

// Gives 0 unless a CPU1 image of at least 2044 bytes is loaded, so 0 can also mean that the mode
// is not available.
uint32_t TiC29SecurityConfig::getSsuMode() const
{
    if (certificateType != TI_CERT_SECCFG_CPU1 || image.size() < 2044)
        return 0;
    return read32(image, SSU_MODE);
}

std::string TiC29SecurityConfig::getCpuLabel() const
{
    switch (certificateType)
    {
    case TI_CERT_SECCFG_CPU1:
        return "CPU1";
    case TI_CERT_SECCFG_CPU2:
        return "CPU2";
    case TI_CERT_SECCFG_CPU3:
        return "CPU3";
    default:
        return "UNKNOWN";
    }
}
