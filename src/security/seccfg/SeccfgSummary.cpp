// The text report of one image, section by section. Each section reads only the fields present in the
// image; the password slots are named, never shown.
#include "security/seccfg/TiC29SecurityConfig.h"

#include "security/seccfg/SeccfgFields.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

using seccfg::has;
using seccfg::hex;
using seccfg::read16;
using seccfg::read8;

namespace {

// Pairs a ready-aligned report label with the byte offset of its slot in the image.
struct PasswordSlot
{
    const char* label;
    size_t offset;
};

// The slots lie 0x20 bytes apart, from 0x6C0 to 0x780. The padding inside the labels lines up the
// report column, so a new label needs the same width.
constexpr PasswordSlot PASSWORD_SLOTS[] = {
    {"    Zone1 Partial: ", 0x6C0}, {"    Zone1 Full:    ", 0x6E0}, {"    Zone2 Partial: ", 0x700},
    {"    Zone2 Full:    ", 0x720}, {"    Zone3 Partial: ", 0x740}, {"    Zone3 Full:    ", 0x760},
    {"    C29 Debug:     ", 0x780},
};
// Bytes of a slot that the report counts and getPasswordHex prints. This is half of the 0x20
// spacing between slots.
constexpr size_t PASSWORD_BYTES = 16;

// How much of a password slot the image holds, and nothing of its value.
std::string maskedPassword(const seccfg::Bytes& data, size_t offset)
{
    // The offset is compared with the size first because the unsigned subtraction would wrap for
    // an image ending before the slot. An image of 0x6C8 bytes holds 8 bytes of the slot at 0x6C0,
    // one of 0x6C0 bytes holds 0, and a full image gives 16.
    const size_t present = offset >= data.size() ? 0 : std::min(PASSWORD_BYTES, data.size() - offset);
    return "(" + std::to_string(present) + " bytes, not shown)";
}

const char* zoneAccessLabel(unsigned bits)
{
    // The labels are indexed by the two low bits, so the mask keeps a full configuration word
    // inside the four entries: 0x0006 gives index 2, "Execute + Read-Write". Being static, the
    // strings outlive the call.
    static const char* const labels[] = {"Execute-only", "Execute + Read-only", "Execute + Read-Write",
                                         "Unprogrammed"};
    return labels[bits & 3u];
}

const char* bootModeName(uint8_t code)
{
    // Codes are matched exactly. The four codes of each mode differ by steps of 0x20, so 0x25,
    // 0x45, 0x65 and 0x85 are all Flash and the report does not tell them apart. A code outside
    // the list is shown as "Unknown" rather than rejected.
    switch (code)
    {
    case 0x21: case 0x41: case 0x61: case 0x81:
        return "UART";
    case 0x23: case 0x43: case 0x63: case 0x83:
        return "Wait Boot";
    case 0x25: case 0x45: case 0x65: case 0x85:
        return "Flash";
    case 0x27: case 0x47: case 0x67: case 0x87:
        return "Secure Flash";
    default:
        return "Unknown";
    }
}

} // namespace

std::string TiC29SecurityConfig::getSecuritySummary() const
{
    std::ostringstream out;
    out << "==========================================\n"
        << "TI C29 SECCFG Security Configuration Report\n"
        << "CPU: " << getCpuLabel() << "\n"
        << "==========================================\n\n";
    // The sections end with their own newline, so the extra one leaves a blank line between them.
    // The order here is the order of the report.
    out << getConfigurationStatus() << "\n"
        << getSecurityArchitecture() << "\n"
        << getSeccfgRegisterValues() << "\n"
        << getDebugPasswordSummary() << "\n"
        << getRawConfigurationBytes() << "\n"
        << getAccessProtectionSummary() << "\n"
        << getZoneFlashConfiguration() << "\n"
        << getBootConfigurationSummary() << "\n";
    return out.str();
}

void TiC29SecurityConfig::printSecuritySummary(std::ostream& out) const
{
    out << getSecuritySummary();
}

std::string TiC29SecurityConfig::getConfigurationStatus() const
{
    std::ostringstream out;
    out << "Configuration Status:\n";
    // A wrong size ends the section here, which keeps the CRC and status reads below to images of
    // exactly SECCFG_SIZE bytes.
    if (image.size() != SECCFG_SIZE)
    {
        out << "  Size: INVALID (" << image.size() << " bytes, expected " << SECCFG_SIZE << ")\n";
        return out.str();
    }
    out << "  Size: " << SECCFG_SIZE << " bytes (Valid)\n";
    // The CRC is recomputed over the regions from imageCrcRegions and compared with the stored
    // word, for CPU1 images only. On a mismatch both values are printed, so the report shows what
    // the field would have to hold.
    if (certificateType == TI_CERT_SECCFG_CPU1)
    {
        const uint32_t stored = read32(image, SECCFG_CRC);
        const uint32_t computed = calculateCrc32(image, seccfg::imageCrcRegions());
        out << "  CRC32: 0x" << hex(stored);
        if (computed == stored)
            out << " (Valid)";
        else
            out << " (INVALID - computed: 0x" << hex(computed) << ")";
        out << "\n";
    }
    // CPU3 images carry the status words too, but their CRC is not reported. Both words must equal
    // SECCFG_STATUS; one match alone is shown as INVALID.
    if (certificateType == TI_CERT_SECCFG_CPU1 || certificateType == TI_CERT_SECCFG_CPU3)
    {
        const uint32_t status1 = read32(image, SECCFG_STATUS_1);
        const uint32_t status2 = read32(image, SECCFG_STATUS_2);
        out << "  SECCFG_STATUS: 0x" << hex(status1) << " / 0x" << hex(status2)
            << (status1 == SECCFG_STATUS && status2 == SECCFG_STATUS ? " (Valid)" : " (INVALID)") << "\n";
    }
    return out.str();
}

std::string TiC29SecurityConfig::getSecurityArchitecture() const
{
    std::ostringstream out;
    out << "Security Architecture (ZONE \u2192 STACK \u2192 LINK):\n";
    // One size test covers all the reads of this section, which have no checks of their own. A
    // shorter image yields the heading alone.
    if (image.size() < 2044)
        return out.str();
    out << "  SSU Mode: " << describeSsuMode(read32(image, SSU_MODE)) << "\n";
    out << "  Zone Configuration:\n";
    for (int z = 1; z <= NUM_ZONE; ++z)
    {
        // Zones count from 1 and take two bytes each, so Zone3 is read at ZONE_CFG + 4. The whole
        // word is printed beside the label because the label reflects only its two low bits.
        const uint16_t word = read16(image, ZONE_CFG + 2 * static_cast<size_t>(z - 1));
        out << "    Zone" << z << ": " << zoneAccessLabel(word) << " (0x" << hex(word) << ")\n";
    }
    out << "  Stack Configuration:\n";
    // The table starts at Stack3, so Stack3 is byte 0 and Stack5 is byte 2. A zero byte is left
    // out of the listing, and the two low bits name the zone: 0x02 is printed as Zone2.
    for (int n = 3; n < 3 + NUM_STACK; ++n)
        if (const uint8_t value = read8(image, STACK_CFG + static_cast<size_t>(n - 3)))
            out << "    Stack" << n << " \u2192 Zone" << (value & 3) << "\n";
    out << "  Link Configuration:\n";
    // Laid out like the stack table, starting at Link3, but the target is a stack number in the
    // three low bits, so 0x05 is printed as Stack5.
    for (int n = 3; n < 3 + NUM_LINK; ++n)
        if (const uint8_t value = read8(image, LINK_CFG + static_cast<size_t>(n - 3)))
            out << "    Link" << n << " \u2192 Stack" << (value & 7) << "\n";
    return out.str();
}

std::string TiC29SecurityConfig::getSeccfgRegisterValues() const
{
    std::ostringstream out;
    out << "SECCFG Key Register Values:\n";
    // The fields of this section are tested one by one, so a truncated image still shows those it
    // holds. The mode uses the same 2044-byte limit as the architecture section, so the two
    // sections agree on whether it is shown.
    if (image.size() >= 2044)
    {
        const uint32_t mode = read32(image, SSU_MODE);
        out << "  SSUMODE: 0x" << hex(mode) << " (" << describeSsuMode(mode) << ")\n";
    }
    if (has(image, RAMOPEN_LOCK, 2))
        out << "  RAMOPEN_LOCK: 0x" << hex(read16(image, RAMOPEN_LOCK)) << "\n";
    if (has(image, SECCFG_UPDATE_CFG, 2))
        out << "  SECCFG_UPDATE_CFG: 0x" << hex(read16(image, SECCFG_UPDATE_CFG)) << "\n";
    return out.str();
}

std::string TiC29SecurityConfig::getDebugPasswordSummary() const
{
    std::ostringstream out;
    out << "Debug Configuration and Passwords:\n";
    if (has(image, DEBUG_CFG, 2))
    {
        // Four 3-bit modes sit one per nibble: C29 lowest, then Zone1, Zone2 and Zone3. For 0x4422
        // the C29 and Zone1 modes are 2 and the Zone2 and Zone3 modes are 4. The mask drops the
        // top bit of each nibble.
        const uint16_t word = read16(image, DEBUG_CFG);
        out << "  C29 Debug Enable: " << describeDebugMode(word & 7u) << "\n"
            << "  Zone1 Debug: " << describeDebugMode((word >> 4) & 7u) << "\n"
            << "  Zone2 Debug: " << describeDebugMode((word >> 8) & 7u) << "\n"
            << "  Zone3 Debug: " << describeDebugMode((word >> 12) & 7u) << "\n";
    }
    out << "\n  Debug Password Hashes (first 16 bytes):\n";
    // A slot beyond the end of the image keeps its line and reads "(0 bytes, not shown)", so the
    // list has the same length for every image.
    for (const auto& slot : PASSWORD_SLOTS)
        out << slot.label << maskedPassword(image, slot.offset) << "\n";
    return out.str();
}

std::string TiC29SecurityConfig::getRawConfigurationBytes() const
{
    std::ostringstream out;
    out << "Raw Configuration (first 64 bytes):\n";
    const size_t count = std::min<size_t>(image.size(), 64);
    // Rows hold 16 bytes: the offset is printed before the first and the line ends after the last.
    // The newline after the loop closes a partial row, and after a full 64 bytes it leaves an
    // empty line.
    for (size_t i = 0; i < count; ++i)
    {
        char text[32];
        if (i % 16 == 0)
        {
            std::snprintf(text, sizeof text, "  0x%04zx: ", i);
            out << text;
        }
        std::snprintf(text, sizeof text, "%02x ", image[i]);
        out << text;
        if (i % 16 == 15)
            out << "\n";
    }
    out << "\n";
    return out.str();
}

std::string TiC29SecurityConfig::getAccessProtectionSummary() const
{
    int active = 0;
    uint64_t total = 0;
    // The walk stops at the first row the image does not hold, while a row that is present but not
    // in use is merely skipped, so gaps in the table do not hide later rows.
    for (int n = 0; n < seccfg::LOGICAL_ROWS && seccfg::rowPresent(image, n); ++n)
    {
        const seccfg::AprRow row = seccfg::readRow(image, n);
        if (!row.inUse())
            continue;
        ++active;
        // Sizes are added per row in 64 bits, so memory covered by two rows counts twice. Division
        // happens once, on the total, and truncates: two rows of 512 bytes show as 1KB, where
        // dividing each row first would give 0.
        total += row.size();
    }
    std::ostringstream out;
    out << "Access Protection Rules (APR) Summary:\n"
        << "  " << getCpuLabel() << ": " << active << "/" << NUM_APR << " APRs active (" << total / 1024
        << "KB protected)\n";
    return out.str();
}

std::string TiC29SecurityConfig::getZoneFlashConfiguration() const
{
    std::ostringstream out;
    out << "Zone/Flash Configuration:\n";
    if (has(image, ZONE_CFG, 2))
    {
        out << "  ZONE_CFG: 0x" << hex(read16(image, ZONE_CFG)) << "\n";
        if (has(image, SECCFG_UPDATE_CFG, 2))
        {
            const uint16_t word = read16(image, SECCFG_UPDATE_CFG);
            out << "  SECCFG_UPDATE_CFG: 0x" << hex(word);
            // Only the two named owner words get an explanation. Any other value is printed bare,
            // which says nothing about whether updates are enabled.
            if (word == 0xC101)
                out << " (update enabled, owner CPU1 / LINK1)";
            else if (word == 0xC002)
                out << " (update enabled, owner CPU-HSM / LINK2)";
            out << "\n";
        }
    }
    return out.str();
}

std::string TiC29SecurityConfig::getBootConfigurationSummary() const
{
    std::ostringstream out;
    out << "Boot Configuration:\n";
    if (!has(image, BOOTPIN_CONFIG_KEY, 1))
        return out.str();
    const uint8_t key = image[BOOTPIN_CONFIG_KEY];
    out << "  Boot Pin Config Key: 0x" << hex(key);
    // Only key 0x5A selects the custom definitions. For any other key the BOOTDEF table is not
    // listed, so leftover entries in it do not appear as available modes.
    if (key != 0x5A)
    {
        out << " (Default boot mode)\n";
        return out.str();
    }
    out << " (Custom boot modes enabled)\n" << "  Available Boot Modes: ";
    // The whole table must be present before any entry is indexed. If it is cut short, the label
    // is printed with no modes after it.
    if (has(image, BOOTDEF, NUM_BOOTDEF))
        for (int i = 0; i < NUM_BOOTDEF; ++i)
            out << (i ? ", " : "") << bootModeName(image[BOOTDEF + static_cast<size_t>(i)]);
    out << "\n";
    return out.str();
}

// Unlike maskedPassword, this returns the real slot bytes as text, so its result must stay out of
// the report, which promises to name the slots without showing them. An image that ends inside the
// slot gives fewer pairs, and one that ends before it gives an empty string. Bytes 0x0a and 0xff
// become "0a ff".
std::string TiC29SecurityConfig::getPasswordHex(const Bytes& data, size_t offset)
{
    std::string text;
    for (size_t i = offset; i < data.size() && i - offset < PASSWORD_BYTES; ++i)
    {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", data[i]);
        if (!text.empty())
            text += ' ';
        text += pair;
    }
    return text;
}
