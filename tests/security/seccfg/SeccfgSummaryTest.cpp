// The text report, section by section, and the cross-CPU analysis, byte for byte.
#include "SeccfgImageWriter.h"

#include "security/seccfg/TiC29SecurityConfig.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace seccfgtest;
using Config = TiC29SecurityConfig;

namespace {

// Pins the text that TiC29SecurityConfig produces: the full report of one image, its separate
// sections, and the comparison of several CPUs' images. The tests take a fixture image, overwrite
// fields at byte offsets where needed, load it for a CPU and compare the result with expected
// text, mostly whole strings, so a single changed space fails. The constants below hold the parts
// that several expected texts share. Values that depend on the fixture, such as a CRC, go in
// through hex32, which gives lowercase hex without prefix or padding: 0xABC becomes abc. New
// report wording has to be changed both in the constants and in the literals inside the tests.
std::string hex32(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

// Both full reports open with this text, so it fits only images loaded for CPU1. The blank line at
// its end belongs to the header: the status section, when asked for alone, starts directly with
// its own title.
const std::string HEADER_CPU1 = "==========================================\n"
                                "TI C29 SECCFG Security Configuration Report\n"
                                "CPU: CPU1\n"
                                "==========================================\n\n";

// The rows follow the slots in the image: the first slot is at 0x6C0, the next ones 0x20 bytes
// apart, so the seventh, C29 Debug, is at 0x6C0 + 6 * 0x20 = 0x780. A row gives a byte count and
// no content. The leading newline parts the rows from DEBUG_MODES, which has to come first when
// the two are joined.
const std::string PASSWORD_LINES = "\n  Debug Password Hashes (first 16 bytes):\n"
                                   "    Zone1 Partial: (16 bytes, not shown)\n"
                                   "    Zone1 Full:    (16 bytes, not shown)\n"
                                   "    Zone2 Partial: (16 bytes, not shown)\n"
                                   "    Zone2 Full:    (16 bytes, not shown)\n"
                                   "    Zone3 Partial: (16 bytes, not shown)\n"
                                   "    Zone3 Full:    (16 bytes, not shown)\n"
                                   "    C29 Debug:     (16 bytes, not shown)\n";

// Serves both full reports because their images agree in zones, stacks and links and differ only
// in the mode line printed before this block. The link numbers here are the same ones that the
// cross-CPU link test lists as plain values.
const std::string TOPOLOGY = "  Zone Configuration:\n"
                             "    Zone1: Execute + Read-only (0xc101)\n"
                             "    Zone2: Execute + Read-only (0xc101)\n"
                             "    Zone3: Execute + Read-only (0xc101)\n"
                             "  Stack Configuration:\n"
                             "    Stack3 \u2192 Zone1\n"
                             "    Stack4 \u2192 Zone2\n"
                             "    Stack5 \u2192 Zone3\n"
                             "    Stack6 \u2192 Zone1\n"
                             "    Stack7 \u2192 Zone1\n"
                             "  Link Configuration:\n"
                             "    Link3 \u2192 Stack1\n"
                             "    Link4 \u2192 Stack2\n"
                             "    Link5 \u2192 Stack1\n"
                             "    Link6 \u2192 Stack3\n"
                             "    Link7 \u2192 Stack4\n"
                             "    Link8 \u2192 Stack5\n"
                             "    Link9 \u2192 Stack6\n"
                             "    Link10 \u2192 Stack7\n"
                             "    Link11 \u2192 Stack1\n"
                             "    Link12 \u2192 Stack1\n"
                             "    Link13 \u2192 Stack1\n"
                             "    Link14 \u2192 Stack1\n"
                             "    Link15 \u2192 Stack1\n";

// The number in brackets is one nibble of the 16-bit word at 0x7A0, with C29 in the lowest nibble
// and Zone1, Zone2 and Zone3 above it. These lines therefore stand for 0x4221, and an image with
// another word there needs its own text.
const std::string DEBUG_MODES = "Debug Configuration and Passwords:\n"
                                "  C29 Debug Enable: CPU based - CPU/HSM firmware unlocks debug (0x1)\n"
                                "  Zone1 Debug: Password based - unlocked by presenting the password (0x2)\n"
                                "  Zone2 Debug: Password based - unlocked by presenting the password (0x2)\n"
                                "  Zone3 Debug: Disabled - debug access denied (0x4)\n";

} // namespace

TEST(SeccfgSummary, TheTemplateReport)
{
    const SeccfgImageWriter w = templateImage();
    // The expected report takes its CRC from the same writer, so a changed fixture would alter
    // both sides together. Comparing with a fixed number first stops the test at once and prints
    // the new CRC when the fixture itself has moved.
    ASSERT_EQ(w.crc(), 0xe0f20565u) << "fixture CRC: 0x" << hex32(w.crc());
    // One rule row takes 16 bytes, so the 64 bytes shown are rows 0 to 3. They are all unused and
    // print alike, which agrees with the 0/64 count further down. The space before the newline is
    // part of the output.
    const std::string rawLine = "fe ff ff ff fe ff ff ff ff ff ff ff ff ff ff ff \n";
    const std::string expected =
        HEADER_CPU1 +
        "Configuration Status:\n"
        "  Size: 2048 bytes (Valid)\n"
        "  CRC32: 0x" + hex32(w.crc()) + " (Valid)\n"
        "  SECCFG_STATUS: 0x55555555 / 0x55555555 (Valid)\n"
        "\n"
        "Security Architecture (ZONE \u2192 STACK \u2192 LINK):\n"
        "  SSU Mode: SSU Mode 1 (0x30)\n" +
        TOPOLOGY +
        "\n"
        "SECCFG Key Register Values:\n"
        "  SSUMODE: 0x30 (SSU Mode 1 (0x30))\n"
        "  RAMOPEN_LOCK: 0xa5\n"
        "  SECCFG_UPDATE_CFG: 0xc101\n"
        "\n" +
        DEBUG_MODES + PASSWORD_LINES +
        "\n"
        "Raw Configuration (first 64 bytes):\n"
        "  0x0000: " + rawLine + "  0x0010: " + rawLine + "  0x0020: " + rawLine + "  0x0030: " + rawLine +
        "\n"
        "\n"
        "Access Protection Rules (APR) Summary:\n"
        "  CPU1: 0/64 APRs active (0KB protected)\n"
        "\n"
        "Zone/Flash Configuration:\n"
        "  ZONE_CFG: 0xc101\n"
        "  SECCFG_UPDATE_CFG: 0xc101 (update enabled, owner CPU1 / LINK1)\n"
        "\n"
        "Boot Configuration:\n"
        "  Boot Pin Config Key: 0xff (Default boot mode)\n"
        "\n";
    const Config config = loaded(TI_CERT_SECCFG_CPU1, w.bytes);
    EXPECT_EQ(config.getSecuritySummary(), expected);
    // The printing method has to write exactly the string that the getter returns, with no extra
    // newline at the end.
    std::ostringstream printed;
    config.printSecuritySummary(printed);
    EXPECT_EQ(printed.str(), expected);
}

TEST(SeccfgSummary, TheProductionReport)
{
    const SeccfgImageWriter w = mode3Image();
    ASSERT_EQ(w.crc(), 0x91b45b08u) << "fixture CRC: 0x" << hex32(w.crc());
    // The 188KB is the sum of seven rows. An end address names the last 4KB page and that page
    // counts too, so row 0 (0x10000000 to 0x10000000) is 4KB and row 3 (0x60080000 to 0x60090000)
    // is 68KB. All rows: 4 + 8 + 8 + 68 + 32 + 64 + 4 = 188. The boot key 0x5a also brings in the
    // line of boot modes, which the template report with key 0xff does not have.
    const std::string expected =
        HEADER_CPU1 +
        "Configuration Status:\n"
        "  Size: 2048 bytes (Valid)\n"
        "  CRC32: 0x" + hex32(w.crc()) + " (Valid)\n"
        "  SECCFG_STATUS: 0x55555555 / 0x55555555 (Valid)\n"
        "\n"
        "Security Architecture (ZONE \u2192 STACK \u2192 LINK):\n"
        "  SSU Mode: SSU Mode 3 (0x03) - Production\n" +
        TOPOLOGY +
        "\n"
        "SECCFG Key Register Values:\n"
        "  SSUMODE: 0x3 (SSU Mode 3 (0x03) - Production)\n"
        "  RAMOPEN_LOCK: 0xa5\n"
        "  SECCFG_UPDATE_CFG: 0xc101\n"
        "\n" +
        DEBUG_MODES + PASSWORD_LINES +
        "\n"
        "Raw Configuration (first 64 bytes):\n"
        "  0x0000: 00 00 00 10 00 00 00 10 04 00 00 00 00 00 01 00 \n"
        "  0x0010: 00 60 22 30 00 70 22 30 0c 00 00 00 00 00 01 00 \n"
        "  0x0020: 00 00 2c 30 00 10 2c 30 0c 00 00 00 00 00 01 00 \n"
        "  0x0030: 00 00 08 60 00 00 09 60 0c 00 00 00 00 00 01 00 \n"
        "\n"
        "\n"
        "Access Protection Rules (APR) Summary:\n"
        "  CPU1: 7/64 APRs active (188KB protected)\n"
        "\n"
        "Zone/Flash Configuration:\n"
        "  ZONE_CFG: 0xc101\n"
        "  SECCFG_UPDATE_CFG: 0xc101 (update enabled, owner CPU1 / LINK1)\n"
        "\n"
        "Boot Configuration:\n"
        "  Boot Pin Config Key: 0x5a (Custom boot modes enabled)\n"
        "  Available Boot Modes: UART, Unknown, Flash, Secure Flash, Wait Boot, Flash, Unknown, Unknown\n"
        "\n";
    EXPECT_EQ(loaded(TI_CERT_SECCFG_CPU1, w.bytes).getSecuritySummary(), expected);
}

TEST(SeccfgSummary, SectionsOfShortAndOddImages)
{
    const Bytes image = templateImage().bytes;
    auto prefix = [&image](size_t length) {
        return Bytes(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(length));
    };
    // An image loaded for CPU2 gets no CRC line, and with the word at 0x7B8 cleared it gets no
    // status line either, so only the size is left.
    const Config cpu2 = loaded(TI_CERT_SECCFG_CPU2, templateImage().set32(0x7B8, 0).set32(0x7F4, 0).bytes);
    EXPECT_EQ(cpu2.getConfigurationStatus(), "Configuration Status:\n  Size: 2048 bytes (Valid)\n");
    // The second of the two status words is the one at 0x7BC. Changing it alone is enough to turn
    // the line to INVALID, and CPU3 has no CRC line either.
    const Config cpu3 = loaded(TI_CERT_SECCFG_CPU3, templateImage().set32(0x7BC, 0xFFFFFFFF).bytes);
    EXPECT_EQ(cpu3.getConfigurationStatus(),
              "Configuration Status:\n  Size: 2048 bytes (Valid)\n  SECCFG_STATUS: 0x55555555 / 0xffffffff (INVALID)\n");
    // The computed CRC is still that of the untouched template although the stored field at 0x7F4
    // was overwritten, so the field does not take part in its own checksum.
    const Config badCrc = loaded(TI_CERT_SECCFG_CPU1, templateImage().set32(0x7F4, 0xABC).bytes);
    EXPECT_EQ(badCrc.getConfigurationStatus(),
              "Configuration Status:\n  Size: 2048 bytes (Valid)\n  CRC32: 0xabc (INVALID - computed: 0x" +
                  hex32(templateImage().crc()) + ")\n  SECCFG_STATUS: 0x55555555 / 0x55555555 (Valid)\n");

    // A wrong size ends the status section after its first line: no CRC or status word is reported
    // for such an image.
    EXPECT_EQ(loaded(TI_CERT_SECCFG_CPU1, prefix(100)).getConfigurationStatus(),
              "Configuration Status:\n  Size: INVALID (100 bytes, expected 2048)\n");
    // The mode word at 0x7F8 needs 2044 bytes. With 2043 its last byte is gone, and the whole
    // architecture section shrinks to its title instead of showing a partly read mode. The
    // register section drops just the SSUMODE line, since the other two fields lie lower in the
    // image.
    EXPECT_EQ(loaded(TI_CERT_SECCFG_CPU1, prefix(2043)).getSecurityArchitecture(),
              "Security Architecture (ZONE \u2192 STACK \u2192 LINK):\n");
    EXPECT_EQ(loaded(TI_CERT_SECCFG_CPU1, prefix(2043)).getSeccfgRegisterValues(),
              "SECCFG Key Register Values:\n  RAMOPEN_LOCK: 0xa5\n  SECCFG_UPDATE_CFG: 0xc101\n");
    // The field at 0x6BE ends at byte 1728, so 1727 bytes cut it in half and its line is left out,
    // while ZONE_CFG still fits.
    EXPECT_EQ(loaded(TI_CERT_SECCFG_CPU1, prefix(1727)).getZoneFlashConfiguration(),
              "Zone/Flash Configuration:\n  ZONE_CFG: 0xc101\n");

    // Twenty bytes make one full row and one of four bytes, which checks that the dump stops at
    // the end of the data. The values run from 0xF0 past 0xFF and wrap to 0x00, so the second row
    // starts with 00 and also shows the zero padding.
    Bytes twenty(20);
    for (size_t i = 0; i < twenty.size(); ++i)
        twenty[i] = static_cast<uint8_t>(0xF0 + i);
    EXPECT_EQ(loaded(TI_CERT_SECCFG_CPU1, twenty).getRawConfigurationBytes(),
              "Raw Configuration (first 64 bytes):\n"
              "  0x0000: f0 f1 f2 f3 f4 f5 f6 f7 f8 f9 fa fb fc fd fe ff \n"
              "  0x0010: 00 01 02 03 \n");

    // At most 16 bytes are returned, and fewer near the end: offset 2040 leaves 2048 - 2040 = 8.
    // An offset equal to the size gives an empty string rather than a read past the end.
    EXPECT_EQ(Config::getPasswordHex(image, 2040), "30 00 00 00 01 00 00 00");
    EXPECT_EQ(Config::getPasswordHex(image, 2048), "");
    EXPECT_EQ(Config::getPasswordHex(image, 0x6C0), "90 91 92 93 94 95 96 97 98 99 9a 9b 9c 9d 9e 9f");

    SeccfgImageWriter custom = templateImage();
    // The key 0x5A makes the section list boot modes, and the two words at 0x7C8 and 0x7CC are set
    // so that the list is known. Eight names are printed, with Unknown for entries that have no
    // name.
    custom.set8(0x7AB, 0x5A).set32(0x7C8, 0x0321).set32(0x7CC, 0);
    EXPECT_EQ(loaded(TI_CERT_SECCFG_CPU1, custom.bytes).getBootConfigurationSummary(),
              "Boot Configuration:\n  Boot Pin Config Key: 0x5a (Custom boot modes enabled)\n"
              "  Available Boot Modes: UART, Unknown, Unknown, Unknown, Unknown, Unknown, Unknown, Unknown\n");
    // The word at 0x7CC ends at byte 2000, so 1999 bytes lack its last one. The label is still
    // printed, but the list after it is empty as a whole, not shortened.
    EXPECT_EQ(loaded(TI_CERT_SECCFG_CPU1, Bytes(custom.bytes.begin(), custom.bytes.begin() + 1999))
                  .getBootConfigurationSummary(),
              "Boot Configuration:\n  Boot Pin Config Key: 0x5a (Custom boot modes enabled)\n  Available Boot Modes: \n");

    const Config row32 =
        loaded(TI_CERT_SECCFG_CPU3, templateImage().row(9, 0x10000001, 0x10007001, 0, 0x0001).bytes);
    // The distance between the addresses is 0x7000, and the last page adds 0x1000, which makes
    // 0x8000 or 32KB. The low bit set in both addresses does not change the size, and the row
    // counts as active even though its access mask is 0.
    EXPECT_EQ(row32.getAccessProtectionSummary(),
              "Access Protection Rules (APR) Summary:\n  CPU3: 1/64 APRs active (32KB protected)\n");
}

TEST(SeccfgSummary, PasswordLinesNameTheSlotButNeverShowItsBytes)
{
    SeccfgImageWriter w = templateImage();
    const std::string secret = "Sesame-Open-1234";
    // Fills the 16 shown bytes of all seven slots with a recognisable text, so that a leak from
    // any one of them can be found.
    for (size_t slot = 0; slot < 7; ++slot)
        for (size_t i = 0; i < 16; ++i)
            w.set8(0x6C0 + slot * 0x20 + i, static_cast<uint8_t>(secret[i]));
    const std::string section = loaded(TI_CERT_SECCFG_CPU1, w.bytes).getDebugPasswordSummary();
    EXPECT_EQ(section, DEBUG_MODES + PASSWORD_LINES);
    const std::string summary = loaded(TI_CERT_SECCFG_CPU1, w.bytes).getSecuritySummary();
    // Looks for the filler as plain text, as spaced hex and as joined hex (S, e, s, a are 53 65 73
    // 61), and then for the template's own slot bytes. Together these cover the forms in which a
    // dump could appear.
    EXPECT_EQ(summary.find("Sesame"), std::string::npos);
    EXPECT_EQ(summary.find("53 65 73 61"), std::string::npos);
    EXPECT_EQ(summary.find("53657361"), std::string::npos);
    EXPECT_EQ(summary.find("90 91 92"), std::string::npos);

    // Whatever the slots hold, the section is the same text.
    std::mt19937 random(1936);
    // The generator has a fixed seed, so every run checks the same eight fillings and a failure
    // can be repeated.
    for (int round = 0; round < 8; ++round)
    {
        // Covers the seven slots with the gaps between them and stops before 0x7A0. The debug
        // modes are stored there, and overwriting them would change the DEBUG_MODES half of the
        // expected text.
        for (size_t i = 0x6C0; i < 0x7A0; ++i)
            w.set8(i, static_cast<uint8_t>(random()));
        EXPECT_EQ(loaded(TI_CERT_SECCFG_CPU1, w.bytes).getDebugPasswordSummary(), DEBUG_MODES + PASSWORD_LINES);
    }

    // A slot cut by the end of the image says how much of it is there, nothing more.
    const std::string cut = loaded(TI_CERT_SECCFG_CPU1, Bytes(w.bytes.begin(), w.bytes.begin() + 0x788))
                                .getDebugPasswordSummary();
    // The cut at 0x788 leaves 8 bytes of the slot at 0x780, and the Zone3 slot before it is still
    // whole.
    EXPECT_NE(cut.find("    Zone3 Full:    (16 bytes, not shown)\n    C29 Debug:     (8 bytes, not shown)\n"),
              std::string::npos);
    EXPECT_EQ(cut.find("Sesame"), std::string::npos);
}

TEST(SeccfgCrossCpu, FewerThanTwoLoadedImages)
{
    const Config one = loaded(TI_CERT_SECCFG_CPU1, templateImage().bytes);
    // A Config that has loaded nothing does not count towards the two that are needed, so the list
    // of two fails just like the empty one.
    const Config empty;
    const std::string insufficient =
        "Per-CPU Configuration Analysis:\n  Insufficient loaded readers for comparison (need at least 2)\n";
    EXPECT_EQ(Config::getCrossCpuAnalysis({one, empty}), insufficient);
    EXPECT_EQ(Config::getCrossCpuAnalysis({}), insufficient);
}

TEST(SeccfgCrossCpu, ALinkDifferenceListsTheWholeLinkGroup)
{
    const Config cpu1 = loaded(TI_CERT_SECCFG_CPU1, templateImage().bytes);
    const Config cpu2 = loaded(TI_CERT_SECCFG_CPU2, templateImage().bytes);
    const Config cpu3 = loaded(TI_CERT_SECCFG_CPU3, templateImage().set8(0x7DD, 2).bytes);
    // Entry n - 3 is the stack of LINKn, the same assignment as in TOPOLOGY. CPU3 alone departs
    // from it, at LINK5: the byte at 0x7DD holds 2 instead of 1.
    const char* linkValues[] = {"1", "2", "1", "3", "4", "5", "6", "7", "1", "1", "1", "1", "1"};
    std::string links;
    for (int n = 3; n <= 15; ++n)
    {
        const std::string v = linkValues[n - 3];
        links += "    LINK" + std::to_string(n) + ": CPU1=0x" + v + ", CPU2=0x" + v + ", CPU3=0x" +
                 (n == 5 ? std::string("2") : v) + "\n";
    }
    // One differing link prints all thirteen, the equal ones too, while the stacks are equal
    // everywhere and get no list.
    EXPECT_EQ(Config::getCrossCpuAnalysis({cpu1, cpu2, cpu3}),
              "Per-CPU Configuration Analysis:\n"
              "  STACK/LINK Configuration: Differences detected\n"
              "  LINK Differences:\n" +
                  links +
                  "\nAccess Protection Rules (APR):\n"
                  "  CPU1: 0/64 APRs configured\n"
                  "  CPU2: 0/64 APRs configured\n"
                  "  CPU3: 0/64 APRs configured\n"
                  "\nMemory Association & Shared Memory Analysis:\n"
                  "\nShared Memory Regions: None detected\n"
                  "\nPrivate Stack Memory Allocation:\n"
                  "  None detected\n"
                  "\nMemory Protection Summary:\n"
                  "  Total APRs Configured: 0/64\n"
                  "  Shared Memory APRs: 0\n"
                  "  Private Memory APRs: 0\n"
                  "  Total Protected Memory: 0KB\n");
}

TEST(SeccfgCrossCpu, ShortImagesOnlyCompareTheBytesTheyHold)
{
    // CPU2 ends after STACK3; its differing STACK4 byte is outside it. No CPU1 image: no memory analysis.
    const Bytes image = templateImage().bytes;
    const Config cpu2 = loaded(TI_CERT_SECCFG_CPU2, Bytes(image.begin(), image.begin() + 0x7D4));
    const Config cpu3 = loaded(TI_CERT_SECCFG_CPU3, templateImage().set8(0x7D3, 3).bytes);
    // Only STACK3, at 0x7D3, is held by both images and differs, yet the whole stack group is
    // printed. CPU2 is left out of the rows for which it has no byte. The links that CPU2 lacks
    // are not reported, so a missing byte alone does not count as a difference.
    EXPECT_EQ(Config::getCrossCpuAnalysis({cpu2, cpu3}),
              "Per-CPU Configuration Analysis:\n"
              "  STACK/LINK Configuration: Differences detected\n"
              "  STACK Differences:\n"
              "    STACK3: CPU2=0x1, CPU3=0x3\n"
              "    STACK4: CPU3=0x2\n"
              "    STACK5: CPU3=0x3\n"
              "    STACK6: CPU3=0x1\n"
              "    STACK7: CPU3=0x1\n"
              "\nAccess Protection Rules (APR):\n"
              "  CPU2: 0/64 APRs configured\n"
              "  CPU3: 0/64 APRs configured\n");
}

TEST(SeccfgCrossCpu, SharedRowsWithTheirPermissionsAndPrivateStacks)
{
    // Row 7: LINK2 with the write bit alone (no defined code), LINK5 read/write.
    const Config cpu1 =
        loaded(TI_CERT_SECCFG_CPU1, mode3Image().row(7, 0x20030000, 0x20030000, 0x20 | 0xC00, 0x0005).bytes);
    const Config cpu2 = loaded(TI_CERT_SECCFG_CPU2, templateImage().bytes);
    const Config cpu3 = loaded(TI_CERT_SECCFG_CPU3, templateImage().bytes);
    // Each link has two access bits, so 0x20 is code 2 for LINK2 and 0xC00 is code 3 for LINK5.
    // Code 2 has no name and prints as Reserved. The rule counts follow the order of the
    // arguments, but the memory part describes CPU1 wherever it stands in the list. Row 7 adds one
    // 4KB page to the fixture's 188KB, hence 192KB, and the 8 rows split into 2 shared and 6
    // private.
    EXPECT_EQ(Config::getCrossCpuAnalysis({cpu2, cpu1, cpu3}),
              "Per-CPU Configuration Analysis:\n"
              "  STACK/LINK Configuration: Identical across all CPUs\n"
              "\nAccess Protection Rules (APR):\n"
              "  CPU2: 0/64 APRs configured\n"
              "  CPU1: 8/64 APRs configured\n"
              "  CPU3: 0/64 APRs configured\n"
              "\nMemory Association & Shared Memory Analysis:\n"
              "\nShared Memory Regions:\n"
              "  APR4 (Shared Memory):\n"
              "    Address Range: 0x20000000 - 0x20007fff (32KB)\n"
              "    Access Permissions:\n"
              "      LINK1: Read/Write\n"
              "      LINK3: Read\n"
              "  APR7 (Shared Memory):\n"
              "    Address Range: 0x20030000 - 0x20030fff (4KB)\n"
              "    Access Permissions:\n"
              "      LINK2: Reserved\n"
              "      LINK5: Read/Write\n"
              "\nPrivate Stack Memory Allocation:\n"
              "  STACK1: APR5 (0x20010000-0x2001ffff, 64KB)\n"
              "  STACK2: APR6 (0x20020000-0x20020fff, 4KB)\n"
              "\nMemory Protection Summary:\n"
              "  Total APRs Configured: 8/64\n"
              "  Shared Memory APRs: 2\n"
              "  Private Memory APRs: 6\n"
              "  Total Protected Memory: 192KB\n");
}
