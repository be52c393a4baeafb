#pragma once

#include "security/TiCertificateType.h"
#include "security/seccfg/SecurityAprMap.h"
#include "security/seccfg/SecurityExplanation.h"
#include "security/seccfg/SecurityFootprint.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

// One CPU's C29 security-configuration (SECCFG) image: loading, the checks that judge it, the operations
// that the explanation's reflash analysis builds on, and the text reports. Every read is bounded by the
// loaded bytes, so short or hostile images give findings or shorter reports, never a read outside them.
// Not shared between threads; each caller builds its own.
class TiC29SecurityConfig
{
public:
    using Bytes = std::vector<uint8_t>;
    using CertificateType = TiCertificateType;
    using Findings = std::vector<std::string>;
    // Half-open byte ranges [first, second).
    using Regions = std::vector<std::pair<size_t, size_t>>;

    // Image layout (byte offsets, little-endian fields).
    static constexpr size_t SECCFG_SIZE = 2048;
    static constexpr size_t CERTIFICATE_SIZE = 2048;
    static constexpr size_t APR_BASE = 0x000;
    static constexpr size_t APR_STRIDE = 16;
    static constexpr size_t APR_OFFSET = 16;
    static constexpr size_t NUM_APR_SLOTS = 96;
    static constexpr size_t APR_ACCESS_OFFSET = 8;
    static constexpr size_t APR_CONFIG_OFFSET = 14;
    static constexpr size_t WEPROT_CODE = 0x668;
    static constexpr size_t WEPROT_DATA = 0x66C;
    static constexpr size_t WEPROT_FLC1_B0 = 0x670;
    static constexpr size_t WEPROT_FLC1_B2 = 0x680;
    static constexpr size_t WEPROT_FLC2_B0 = 0x690;
    static constexpr size_t WEPROT_FLC2_B2 = 0x6A0;
    static constexpr size_t WEPROT_FLC_LOCK_OFFSET = 6;
    static constexpr size_t WEPROT_FLC_COMMIT_OFFSET = 7;
    static constexpr size_t WEPROT_FLC_B_OFFSET = 8;
    static constexpr size_t ZONE_CFG = 0x6B8;
    static constexpr size_t SECCFG_UPDATE_CFG = 0x6BE;
    static constexpr size_t DEBUG_CFG = 0x7A0;
    static constexpr size_t DEBUG_CFG_LOCK = 0x7A2;
    static constexpr size_t DEBUG_CFG_COMMIT = 0x7A3;
    static constexpr size_t HSM_LOCKOUT = 0x7A4;
    static constexpr size_t ENABLE_XTAL = 0x7A5;
    static constexpr size_t BOOTPIN_CONFIG_KEY = 0x7AB;
    static constexpr size_t BOOT_LOADER_LOCK = 0x7AE;
    static constexpr size_t EMU_BOOTEN = 0x7B1;
    static constexpr size_t RAMOPEN_LOCK = 0x7B2;
    static constexpr size_t RAMOPEN_COMMIT = 0x7B3;
    static constexpr size_t SECCFG_STATUS_1 = 0x7B8;
    static constexpr size_t SECCFG_STATUS_2 = 0x7BC;
    static constexpr size_t BOOTDEF = 0x7C8;
    static constexpr size_t STACK_CFG = 0x7D3;
    static constexpr size_t LINK_CFG = 0x7DB;
    static constexpr size_t SECCFG_CRC = 0x7F4;
    static constexpr size_t SSU_MODE = 0x7F8;

    static constexpr uint32_t SECCFG_STATUS = 0x55555555;
    static constexpr int NUM_APR = 64;
    static constexpr int NUM_ZONE = 3;
    static constexpr int NUM_STACK = 5;
    static constexpr int NUM_LINK = 13;
    static constexpr int NUM_BOOTDEF = 8;
    static constexpr uint32_t MAX_APR_SIZE = 0x1000000;
    static constexpr uint32_t APR_START_MASK = 0xFFFFF000;
    static constexpr uint32_t APR_END_MASK = 0xFFF;
    static constexpr uint32_t L1_RD = 0x4;
    static constexpr uint32_t L1_RW = 0xC;
    static constexpr uint32_t SSUMODE_1 = 0x30;
    static constexpr uint32_t SSUMODE_2 = 0x0C;
    static constexpr uint32_t SSUMODE_3 = 0x03;
    static constexpr uint16_t ZONE_CFG_M3 = 0xC101;
    static constexpr uint16_t SECCFG_UPDATE_CFG_M3 = 0xC101;
    static constexpr size_t CRC_REGION_START_1 = 0x000;
    static constexpr size_t CRC_REGION_END_1 = 0x6C0;
    static constexpr size_t CRC_REGION_START_2 = 0x7A0;
    static constexpr size_t CRC_REGION_END_2 = 0x7F4;
    static constexpr size_t CRC_REGION_START_3 = 0x7F8;
    static constexpr size_t CRC_REGION_END_3 = 0x800;

    // Regions a CPU1 image in SSU mode 2 or 3 must grant to LINK1.
    static constexpr int NUM_NECESSARY_APR = 7;
    static constexpr std::array<uint32_t, NUM_NECESSARY_APR> NECESSARY_APR_ADDR = {
        0x10000000, 0x30226000, 0x30227000, 0x302C0000, 0x60080000, 0x6008C000, 0x60090000};
    static constexpr std::array<uint32_t, NUM_NECESSARY_APR> NECESSARY_APR_SIZE = {
        0x1000, 0x1000, 0x1000, 0x2000, 0x1000, 0x1000, 0x1000};
    static constexpr std::array<uint32_t, NUM_NECESSARY_APR> NECESSARY_APR_ACCESS = {
        L1_RD, L1_RW, L1_RW, L1_RW, L1_RW, L1_RW, L1_RW};

    // The reflected CRC-32 (polynomial 0xEDB88320) table of the image CRC.
    static const std::array<uint32_t, 256> CRC32_TABLE;

    TiC29SecurityConfig() = default;
    virtual ~TiC29SecurityConfig() = default;

    // Loading and raw bytes.
    bool loadSecurityConfig(CertificateType type, const Bytes& data);
    static uint32_t read32(const Bytes& data, size_t offset);
    static uint32_t calculateCrc32(const Bytes& data, const Regions& regions);
    static bool isSecurityConfigPresent(const Bytes& data);
    uint32_t getSsuMode() const;
    std::string getCpuLabel() const;

    // Validation.
    bool validateSecurityConfig(uint32_t ssuMode);
    size_t checkAprSettings(const Bytes& data, uint32_t ssuMode, Findings& findings) const;
    size_t checkZoneConfig(const Bytes& data, uint32_t ssuMode, Findings& findings) const;
    size_t checkDebugConfig(const Bytes& data, uint32_t ssuMode, Findings& findings) const;
    size_t checkSeccfgUpdateConfig(const Bytes& data, uint32_t ssuMode, Findings& findings) const;
    size_t checkRamopenLock(const Bytes& data, Findings& findings) const;
    size_t checkBootConfig(const Bytes& data, Findings& findings) const;
    size_t checkStackConfig(const Bytes& data, Findings& findings) const;
    size_t checkLinkConfig(const Bytes& data, Findings& findings) const;

    // Owners, reachability and extents, shared with the explanation.
    bool isReachableMode3Owner(uint16_t ownerWord) const;
    std::string reachableOwnersText() const;
    uint16_t seccfgUpdateOwner() const;
    bool hasHsmSeccfgOwner() const;
    static bool isUartBootReachable(const Bytes& data);
    int kernelExecuteLink(const SecurityAprMap& map, bool& defaulted) const;
    bool checkLinkExtent(const SecurityAprMap& map, int link, uint32_t start, uint32_t end, bool execute,
                         const std::string& name, std::string& reason) const;
    bool checkKernelFootprint(const SecurityAprMap& map, int link, bool ramOpenWindowActive,
                              std::string& reason) const;
    static std::string describeSsuMode(uint32_t ssuMode);
    static std::string describeDebugMode(uint32_t debugMode);

    // The explanation: what the image does, what becomes permanent, graded warnings and reflash verdicts.
    SecurityExplanation explainSecurityConfig() const;
    SecurityAprMap explainAprMap() const;
    // Appends the UART and JTAG paths and sets the way back (not in SSU mode 1).
    void explainReflashPaths(SecurityExplanation& explanation, const SecurityAprMap& map) const;

    // Text reports.
    std::string getSecuritySummary() const;
    void printSecuritySummary(std::ostream& out) const;
    std::string getConfigurationStatus() const;
    std::string getSecurityArchitecture() const;
    std::string getSeccfgRegisterValues() const;
    std::string getDebugPasswordSummary() const;
    std::string getRawConfigurationBytes() const;
    std::string getAccessProtectionSummary() const;
    std::string getZoneFlashConfiguration() const;
    std::string getBootConfigurationSummary() const;
    static std::string getPasswordHex(const Bytes& data, size_t offset);
    static std::string getCrossCpuAnalysis(
        const std::vector<std::reference_wrapper<const TiC29SecurityConfig>>& configs);

    std::string lastError;
    Findings errors;
    bool ownerCheckWaived = false;
    bool hsFsDevice = false;
    std::vector<SecurityPeripheralExtent> peripheralExtents;
    SecurityFlasherFootprint flasherFootprint;
    CertificateType certificateType = TI_CERT_SBL_APPLICATION; // no CPU until an image is loaded
    Bytes image;
};

// "0x" + start + "-0x" + end, eight upper-case hexadecimal digits each.
std::string extentText(uint32_t start, uint32_t end);
// Two upper-case hexadecimal digits.
std::string hexByteText(uint8_t value);
