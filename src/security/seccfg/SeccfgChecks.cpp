// Validation: the per-area checks and their fixed order. Every defect is a finding; nothing throws.
#include "security/seccfg/TiC29SecurityConfig.h"

#include "security/seccfg/SeccfgFields.h"

#include <string>

using seccfg::hex;

namespace {

constexpr size_t EMU_BOOTEN = 0x7B1;

bool isUartBootCode(uint8_t code)
{
    return (code & 0x9F) == 0x01 || code == 0x81;
}

bool anyUartBootDef(const seccfg::Bytes& data)
{
    for (int i = 0; i < TiC29SecurityConfig::NUM_BOOTDEF; ++i)
        if (isUartBootCode(seccfg::read8(data, TiC29SecurityConfig::BOOTDEF + static_cast<size_t>(i))))
            return true;
    return false;
}

} // namespace

bool TiC29SecurityConfig::validateSecurityConfig(uint32_t ssuMode)
{
    lastError.clear();
    errors.clear();
    auto early = [this](const std::string& text) {
        lastError = text;
        errors = {text};
        return false;
    };
    if (image.empty())
        return early("Security configuration data not loaded");
    if (image.size() != SECCFG_SIZE)
        return early("Invalid seccfg size - expected " + std::to_string(SECCFG_SIZE) + " bytes");

    const bool cpu1 = certificateType == TI_CERT_SECCFG_CPU1;
    Findings findings;
    uint32_t mode = ssuMode;
    if (cpu1)
    {
        mode = read32(image, SSU_MODE);
        if (mode != SSUMODE_1 && mode != SSUMODE_2 && mode != SSUMODE_3)
            findings.push_back("SECCFG-ERROR: SSUMODE is invalid = 0x" + hex(mode));
        const uint32_t computed = calculateCrc32(image, seccfg::imageCrcRegions());
        const uint32_t stored = read32(image, SECCFG_CRC);
        if (computed != stored)
            findings.push_back("SECCFG-ERROR: " + getCpuLabel() + " CRC mismatch - computed=0x" + hex(computed) +
                               " expected=0x" + hex(stored));
    }
    else if (ssuMode == 0)
        return early("SSUMODE parameter required for CPU2/CPU3 validation (get it from CPU1)");

    if ((cpu1 || certificateType == TI_CERT_SECCFG_CPU3) &&
        (read32(image, SECCFG_STATUS_1) != SECCFG_STATUS || read32(image, SECCFG_STATUS_2) != SECCFG_STATUS))
        findings.push_back("SECCFG-ERROR: " + getCpuLabel() + " seccfg status is invalid");

    checkAprSettings(image, mode, findings);
    if (cpu1)
    {
        checkZoneConfig(image, mode, findings);
        checkDebugConfig(image, mode, findings);
        checkSeccfgUpdateConfig(image, mode, findings);
        checkRamopenLock(image, findings);
        checkBootConfig(image, findings);
    }
    checkStackConfig(image, findings);
    checkLinkConfig(image, findings);

    errors = findings;
    if (errors.empty())
        return true;
    lastError = "Validation failed with " + std::to_string(errors.size()) + " error(s):\n";
    for (const auto& finding : errors)
        lastError += "  " + finding + "\n";
    return false;
}

size_t TiC29SecurityConfig::checkAprSettings(const Bytes& data, uint32_t ssuMode, Findings& findings) const
{
    const size_t before = findings.size();
    for (int n = 0; n < NUM_APR; ++n)
    {
        const size_t configOffset = static_cast<size_t>(n) * APR_OFFSET + APR_CONFIG_OFFSET;
        if (!seccfg::has(data, configOffset, 2))
            break;
        const uint16_t config = seccfg::read16(data, configOffset);
        if ((config & 0xF) == 0)
            findings.push_back("APR" + std::to_string(n) + " config = 0x" + hex(config));
    }
    if (ssuMode == SSUMODE_1 || certificateType != TI_CERT_SECCFG_CPU1)
        return findings.size() - before;

    std::array<bool, NUM_NECESSARY_APR> satisfied{};
    for (int n = 0; n < NUM_APR; ++n)
    {
        const seccfg::AprRow row = seccfg::readRow(data, n);
        const uint32_t start = row.start();
        const uint32_t end = row.end();
        if (row.size() > MAX_APR_SIZE)
            findings.push_back("SECCFG-ERROR: Invalid APR size for (" + std::to_string(n) + " 0x" + hex(start) +
                               " 0x" + hex(end) + ")");
        for (int i = 0; i < NUM_NECESSARY_APR; ++i)
        {
            const uint64_t lastNeeded = uint64_t{NECESSARY_APR_ADDR[i]} + NECESSARY_APR_SIZE[i] - 1;
            if (start <= NECESSARY_APR_ADDR[i] && end >= lastNeeded &&
                (row.access & NECESSARY_APR_ACCESS[i]) == NECESSARY_APR_ACCESS[i])
                satisfied[i] = true;
        }
    }
    for (int i = 0; i < NUM_NECESSARY_APR; ++i)
        if (!satisfied[i])
            findings.push_back("SECCFG-ERROR: Necessary APR for 0x" + hex(NECESSARY_APR_ADDR[i]) + " not defined");
    return findings.size() - before;
}

size_t TiC29SecurityConfig::checkZoneConfig(const Bytes& data, uint32_t ssuMode, Findings& findings) const
{
    const size_t before = findings.size();
    for (int z = 1; z <= NUM_ZONE; ++z)
    {
        const size_t offset = ZONE_CFG + 2 * static_cast<size_t>(z - 1);
        if (!seccfg::has(data, offset, 2))
            continue;
        const uint16_t word = seccfg::read16(data, offset);
        const unsigned high = word >> 8;
        const bool validUpdateEn = (high >= 0x30 && high <= 0x3F) || (high >= 0xC0 && high <= 0xCF);
        if (!validUpdateEn)
        {
            findings.push_back("SECCFG-ERROR: Zone" + std::to_string(z) + " config = 0x" + hex(word));
            if (ssuMode != SSUMODE_3)
                continue;
        }
        else if (ssuMode != SSUMODE_3 || isReachableMode3Owner(word))
            continue;
        if (ownerCheckWaived)
            continue;
        const std::string zone = std::to_string(z);
        findings.push_back("SECCFG-ERROR: Zone" + zone + " update config = 0x" + hex(word) +
                           " is not an update owner this route programs as (expected " + reachableOwnersText() +
                           ").\n" + "    In SSUMODE3 Zone" + zone + " flash can be erased/programmed only from\n" +
                           "    the configured owner CPU and LINK context, and not at all if update is\n"
                           "    disabled. A programming tool running outside that context cannot\n"
                           "    reprogram this zone. Non-default owners are valid silicon settings;\n"
                           "    confirm the intended update path runs there before flashing.");
    }
    return findings.size() - before;
}

size_t TiC29SecurityConfig::checkDebugConfig(const Bytes& data, uint32_t, Findings& findings) const
{
    if (!seccfg::has(data, DEBUG_CFG, 2))
        return 0;
    const uint16_t word = seccfg::read16(data, DEBUG_CFG);
    size_t added = 0;
    for (unsigned shift : {0u, 4u, 8u, 12u})
    {
        const unsigned field = (word >> shift) & 7u;
        if (field != 1 && field != 2 && field != 4)
        {
            findings.push_back("SECCFG-ERROR: Debug config = 0x" + hex(word));
            ++added;
        }
    }
    return added;
}

size_t TiC29SecurityConfig::checkSeccfgUpdateConfig(const Bytes& data, uint32_t ssuMode, Findings& findings) const
{
    if (!seccfg::has(data, SECCFG_UPDATE_CFG, 2))
        return 0;
    const size_t before = findings.size();
    const uint16_t word = seccfg::read16(data, SECCFG_UPDATE_CFG);
    if ((word & 0xF) == 0)
        findings.push_back("SECCFG-ERROR: Seccfg update config is invalid (LINK_OWNER=0) = 0x" + hex(word));
    const unsigned updateEn = word >> 12;
    const bool validUpdateEn = updateEn == 0x3 || updateEn == 0xC;
    if (!validUpdateEn)
        findings.push_back("SECCFG-ERROR: Seccfg update config is invalid (UPDATE_EN) = 0x" + hex(word));
    else if (word == SECCFG_UPDATE_CFG_M3)
        return findings.size() - before;
    if (ssuMode == SSUMODE_3 && !isReachableMode3Owner(word) && !ownerCheckWaived)
        findings.push_back("SECCFG-ERROR: Seccfg update config = 0x" + hex(word) +
                           " is not an update owner this route programs as (expected " + reachableOwnersText() +
                           ").\n"
                           "    In SSUMODE3 the security configuration can be replaced only from the\n"
                           "    configured owner CPU and LINK context; with update disabled it cannot be\n"
                           "    replaced at all and the device is permanently locked to this configuration.\n"
                           "    Non-default owners are valid silicon settings; confirm the intended\n"
                           "    re-provisioning path runs there before flashing.");
    return findings.size() - before;
}

size_t TiC29SecurityConfig::checkRamopenLock(const Bytes& data, Findings& findings) const
{
    if (!seccfg::has(data, RAMOPEN_LOCK, 1))
        return 0;
    const uint8_t lock = data[RAMOPEN_LOCK];
    if (lock == 0xA5 || lock == 0x5A)
        return 0;
    findings.push_back("SECCFG-ERROR: Ramopen lock is invalid = 0x" + hex(lock));
    return 1;
}

size_t TiC29SecurityConfig::checkBootConfig(const Bytes& data, Findings& findings) const
{
    if (!seccfg::has(data, EMU_BOOTEN, 1))
        return 0;
    const uint8_t key = data[BOOTPIN_CONFIG_KEY];
    const bool emu = (data[EMU_BOOTEN] & 1u) != 0;
    bool recoverable = false;
    if (key == 0x5A)
    {
        if (!seccfg::has(data, BOOTDEF, NUM_BOOTDEF))
        {
            findings.push_back("SECCFG-ERROR: Boot configuration data incomplete");
            return 1;
        }
        if (anyUartBootDef(data))
            return 0;
        recoverable = emu;
    }
    else
        recoverable = key == 0x00 || key == 0xFF || emu;
    if (recoverable)
        return 0;

    std::string finding = "SECCFG-ERROR: no device recovery path\n";
    if (key == 0x5A)
        finding += "  Custom boot modes (BOOTPIN key 0x5A) list no UART boot mode and\n"
                   "  emulation boot is disabled (EMU_BOOTEN.ENABLE = 0).\n";
    else
        finding += "  The boot configuration (BOOTPIN key 0x" + hexByteText(key) +
                   ") is none of the ROM default 0xFF,\n"
                   "  the SysConfig default 0x00, or a custom configuration listing a UART\n"
                   "  boot mode, and emulation boot is disabled (EMU_BOOTEN.ENABLE = 0).\n";
    finding += "  No boot path this check recognizes can enter a loader, so a\n"
               "  configuration that ever needs to be replaced cannot be assumed\n"
               "  reprovisionable (the seccfg flash is HSM-gated). Set\n"
               "  boot.emu_boot_en = true, or use a boot configuration that reaches a\n"
               "  UART boot mode.";
    findings.push_back(finding);
    return 1;
}

size_t TiC29SecurityConfig::checkStackConfig(const Bytes& data, Findings& findings) const
{
    const size_t before = findings.size();
    for (int n = 3; n < 3 + NUM_STACK; ++n)
    {
        const size_t offset = STACK_CFG + static_cast<size_t>(n - 3);
        if (seccfg::has(data, offset, 1) && (data[offset] & 3u) == 0)
            findings.push_back("Stack" + std::to_string(n) + " config = 0x" + hex(data[offset]));
    }
    return findings.size() - before;
}

size_t TiC29SecurityConfig::checkLinkConfig(const Bytes& data, Findings& findings) const
{
    const size_t before = findings.size();
    for (int n = 3; n < 3 + NUM_LINK; ++n)
    {
        const size_t offset = LINK_CFG + static_cast<size_t>(n - 3);
        if (seccfg::has(data, offset, 1) && (data[offset] & 7u) == 0)
            findings.push_back("Link" + std::to_string(n) + " config = 0x" + hex(data[offset]));
    }
    return findings.size() - before;
}

bool TiC29SecurityConfig::isUartBootReachable(const Bytes& data)
{
    if (!seccfg::has(data, BOOTPIN_CONFIG_KEY, 1))
        return false;
    const uint8_t key = data[BOOTPIN_CONFIG_KEY];
    if (key == 0x00 || key == 0xFF)
        return true;
    if (!seccfg::has(data, BOOTDEF, NUM_BOOTDEF) || key != 0x5A)
        return false;
    return anyUartBootDef(data);
}
