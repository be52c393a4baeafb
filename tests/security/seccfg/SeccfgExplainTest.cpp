// The explanation of one image: the decoded APR map, the does and irreversible lists, the summary and
// the order of warnings.
#include "SeccfgImageWriter.h"

#include "security/seccfg/SecurityExplanationReport.h"
#include "security/seccfg/TiC29SecurityConfig.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace seccfgtest;
using Config = TiC29SecurityConfig;

namespace {

// Loading is expected to succeed even for an image of the wrong size; the size only matters once
// the configuration is explained.
Config loaded(const Bytes& image, TiCertificateType type = TI_CERT_SECCFG_CPU1)
{
    Config config;
    EXPECT_TRUE(config.loadSecurityConfig(type, image));
    return config;
}

// Reduces findings to title and detail so that whole lists can be compared in one step. It also
// checks that each has INFO severity, which the pairs no longer show.
std::vector<std::pair<std::string, std::string>> pairs(const std::vector<SecurityFinding>& findings)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& f : findings)
    {
        EXPECT_EQ(f.severity, SEVERITY_INFO) << f.title;
        out.emplace_back(f.title, f.detail);
    }
    return out;
}

// Follows each irreversible item of the erased image below, because its SSU mode is not mode 3.
const std::string MODE12_SUFFIX = " [not binding in SSUMODE1/2: the seccfg stays updatable by any LINK]";
const std::string DISABLED = "DISABLED (UPDATE_EN = 0x3) -- enforced in SSUMODE3; see warnings.";

} // namespace

// An erased image is all ones, so each field reads as its highest value. Comparing complete lists
// also fixes the order of the items and proves that no others appear.
TEST(SeccfgExplain, ErasedImageItemForItem)
{
    const SecurityExplanation e = loaded(Bytes(2048, 0xFF)).explainSecurityConfig();
    const std::vector<std::pair<std::string, std::string>> does = {
        {"SSU mode", "Invalid/Unknown (debug/zone protections are only enforced in SSU Mode 3)"},
        {"C29 device debug", "Unprogrammed (0x7)"},
        {"Per-zone debug", "Zone1: Unprogrammed (0x7) | Zone2: Unprogrammed (0x7) | Zone3: Unprogrammed (0x7)"},
        {"Debug register lock", "DEBUG_CFG is locked (write-protected until the next reset)."},
        {"Zone1 flash update", DISABLED},
        {"Zone2 flash update", DISABLED},
        {"Zone3 flash update", DISABLED},
        {"seccfg update", DISABLED},
        {"Write/erase protection (WEPROT)", "0 flash sector(s) (~0 kB) write/erase protected, 1024 kB writable; not "
                                            "locked/committed (changeable while an update owner remains)."},
        {"RAM open policy", "RAMOPEN_LOCK = 0xff, one-time committed."},
        {"Boot policy", "ROM-default boot modes (BOOTPIN key 0xFF; boot pins honored)."},
        {"Emulation boot", "Enabled (JTAG emulation boot is available as a recovery path)."},
    };
    EXPECT_EQ(pairs(e.does), does);

    const std::string zone = " flash update authority is disabled (UPDATE_EN = 0x3); in SSUMODE3 that zone's flash "
                             "cannot be reprogrammed on-target.";
    const std::vector<std::pair<std::string, std::string>> irreversible = {
        {"DEBUG_CFG_COMMIT", "Debug configuration is committed for every power-on cycle." + MODE12_SUFFIX},
        {"RAMOPEN_COMMIT", "The RAM-open lock is committed for every power-on cycle." + MODE12_SUFFIX},
        {"CPU1 APR_COMMIT", "APR row(s) committed for every power-on cycle: 64 unused row(s)." + MODE12_SUFFIX},
        {"Zone1 update disabled", "Zone1" + zone + MODE12_SUFFIX},
        {"Zone2 update disabled", "Zone2" + zone + MODE12_SUFFIX},
        {"Zone3 update disabled", "Zone3" + zone + MODE12_SUFFIX},
        {"seccfg update disabled", "The seccfg update owner is disabled; in SSUMODE3 the security configuration "
                                   "itself can never be changed again." + MODE12_SUFFIX},
    };
    EXPECT_EQ(pairs(e.irreversible), irreversible);

    // All ones sets the lock, commit and disable bits of each row together. So no row is active,
    // yet all 64 count as locked and as committed but unused.
    ASSERT_EQ(e.cores.size(), 1u);
    EXPECT_EQ(e.cores[0].core, "CPU1");
    EXPECT_EQ(e.cores[0].apr_active, 0);
    EXPECT_EQ(e.cores[0].apr_locked_rows, 64);
    EXPECT_EQ(e.cores[0].apr_committed_unused, 64);
    EXPECT_TRUE(e.cores[0].aprs.empty());

    ASSERT_EQ(e.warnings.size(), 1u);
    EXPECT_EQ(e.warnings[0].title, "CAUTION: latent authority bits (recoverable in this mode)");
    // The seven are the three commit items and the four disabled update owners listed above.
    EXPECT_EQ(e.summary, "Invalid/Unknown; 7 irreversible item(s), 1 warning(s).");
}

// Tests one byte below and one above the required 2048, plus a single byte. Such an image gives
// one "Not decodable" item and leaves everything else empty.
TEST(SeccfgExplain, WrongSizeGivesOnlyNotDecodable)
{
    for (size_t size : {size_t{2047}, size_t{2049}, size_t{1}})
    {
        const SecurityExplanation e = loaded(Bytes(size, 0xFF)).explainSecurityConfig();
        ASSERT_EQ(e.does.size(), 1u) << size;
        EXPECT_EQ(e.does[0].title, "Not decodable");
        EXPECT_EQ(e.does[0].detail, "seccfg image is not 2048 bytes; cannot explain.");
        EXPECT_EQ(e.summary, "Unusable seccfg image.");
        EXPECT_TRUE(e.irreversible.empty() && e.warnings.empty() && e.cores.empty() && e.reflash_paths.empty());
        EXPECT_TRUE(e.way_back.empty());
        // The core name comes from the certificate type, so it is known even when the image cannot
        // be decoded.
        EXPECT_EQ(loaded(Bytes(size, 0xFF), TI_CERT_SECCFG_CPU3).explainAprMap().core, "CPU3");
        // If these 0xFF bytes were decoded, the rows would count as locked; zero shows that none
        // was read.
        EXPECT_EQ(loaded(Bytes(size, 0xFF)).explainAprMap().apr_locked_rows, 0);
    }
}

TEST(SeccfgExplain, AprMapDecodesEveryField)
{
    // In the rows below, bit 0 of the start word locks and bit 0 of the end word commits. The
    // third word holds two bits per link, read then write. In the last word the low bits are the
    // owner, 0x40 disables, 0x80 marks code and 0x4000 enables the API link.
    SeccfgImageWriter w = templateImage();
    // Row 2: locked, committed, LINK5 code region, LINK0 read, LINK3 read/write, LINK15 write, API link 0.
    w.row(2, 0x20001ABC | 1, 0x20002000 | 1, 0x1 | 0x3 << 6 | 0x2u << 30, 0x4085);
    // Row 7: LINK2 data, no API link (APILINK set but APILINKE clear), nothing granted.
    w.row(7, 0x30000000, 0x30000000, 0, 0x0702);
    // Row 9: LINKID 0 is unused even with a committed END word; row 10 is disabled and locked.
    w.row(9, 0x40000000, 0x40000001, 0xF, 0x0000);
    // Locked through bit 0 of the start word and disabled through 0x40, so it adds to the locked
    // count without becoming an entry.
    w.row(10, 0x40000001, 0x40000000, 0xF, 0x0041);
    const SecurityAprMap map = loaded(w.bytes, TI_CERT_SECCFG_CPU2).explainAprMap();
    EXPECT_EQ(map.core, "CPU2");
    ASSERT_EQ(map.aprs.size(), 2u);
    EXPECT_EQ(map.apr_active, 2);
    const SecurityAprEntry& a = map.aprs[0];
    EXPECT_EQ(a.index, 2);
    // The low 12 bits, including the lock bit, are dropped from the start, and the end is extended
    // to the last byte of its page: 0x20002001 gives 0x20002FFF.
    EXPECT_EQ(a.start, 0x20001000u);
    EXPECT_EQ(a.end, 0x20002FFFu);
    EXPECT_EQ(a.owner_link, 5);
    EXPECT_TRUE(a.code_region && a.locked && a.committed);
    // 0x1 at link 0 is read only, 0x3 shifted by 6 is read and write for link 3, and 0x2 shifted
    // by 30 is write only for link 15.
    EXPECT_EQ(a.read, (std::vector<int>{0, 3}));
    EXPECT_EQ(a.write, (std::vector<int>{3, 15}));
    EXPECT_EQ(a.api_link, 0);
    const SecurityAprEntry& b = map.aprs[1];
    EXPECT_EQ(b.index, 7);
    EXPECT_FALSE(b.code_region || b.locked || b.committed);
    EXPECT_TRUE(b.read.empty() && b.write.empty());
    EXPECT_EQ(b.api_link, -1);
    // The template's disabled rows (FE..., even words) are neither locked nor committed.
    EXPECT_EQ(map.apr_locked_rows, 2);
    // Just row 9 counts here. Row 2 is committed too, but it is active and carries that in its own
    // entry.
    EXPECT_EQ(map.apr_committed_unused, 1);
}

// Checks how active committed rows and the count of unused ones are joined into one sentence, with
// either part missing.
TEST(SeccfgExplain, AprCommitDetails)
{
    auto committedMap = [](std::vector<int> rows, int unused) {
        SecurityAprMap map;
        map.core = "CPU3";
        // The map always has three active rows. Those not named in the case stay uncommitted and
        // must not appear in the detail.
        for (int row : {0, 2, 4})
        {
            SecurityAprEntry entry;
            entry.index = row;
            entry.committed = std::find(rows.begin(), rows.end(), row) != rows.end();
            map.aprs.push_back(entry);
        }
        map.apr_committed_unused = unused;
        return map;
    };
    const std::string prefix = "APR row(s) committed for every power-on cycle: ";
    struct Case
    {
        std::vector<int> rows;
        int unused;
        const char* detail; // null: no item
    } const cases[] = {
        {{0, 4}, 3, "APR0, APR4 and 3 unused row(s). [x]"},
        {{}, 3, "3 unused row(s). [x]"},
        {{2}, 0, "APR2. [x]"},
        {{}, 0, nullptr},
    };
    for (const auto& c : cases)
    {
        SecurityExplanation e;
        appendAprMapToExplanation(e, committedMap(c.rows, c.unused), " [x]");
        ASSERT_EQ(e.cores.size(), 1u);
        // With nothing committed no irreversible item is added, although the map itself is still
        // appended to the cores.
        if (!c.detail)
        {
            EXPECT_TRUE(e.irreversible.empty());
            continue;
        }
        ASSERT_EQ(e.irreversible.size(), 1u);
        EXPECT_EQ(e.irreversible[0].title, "CPU3 APR_COMMIT");
        EXPECT_EQ(e.irreversible[0].detail, prefix + c.detail);
    }
}

// The highest severity comes first and equal ones keep their order: E has 3, C has 2, then A, B
// and F with 1 as they were entered, and D with 0 last.
TEST(SeccfgExplain, WarningsSortStablyBySeverity)
{
    SecurityExplanation e;
    e.warnings = {{"A", "", 1}, {"B", "", 1}, {"C", "", 2}, {"D", "", 0}, {"E", "", 3}, {"F", "", 1}};
    sortWarnings(e);
    std::string order;
    for (const auto& w : e.warnings)
        order += w.title;
    EXPECT_EQ(order, "ECABFD");
}

// Values below 0 take the lowest name and values above 3 the highest, so no integer is left
// without a name.
TEST(SeccfgExplain, SeverityNamesClamp)
{
    const std::pair<int, const char*> cases[] = {{-5, "INFO"}, {0, "INFO"}, {1, "CAUTION"}, {2, "LOCKOUT"},
                                                 {3, "IRRECOVERABLE"}, {4, "IRRECOVERABLE"},
                                                 {2147483647, "IRRECOVERABLE"}, {-2147483647 - 1, "INFO"}};
    for (const auto& [value, name] : cases)
        EXPECT_EQ(severityName(value), name) << value;
}

// Patches single fields of a mode 3 image and compares the whole list. Some items depend on the
// image: the boot loader and sharing lines appear here but not for the erased image, while the
// debug register lock line is absent.
TEST(SeccfgExplain, DoesDetailsForProgrammedFields)
{
    SeccfgImageWriter w = mode3Image();
    w.set8(0x7B2, 0x07).set8(0x7B3, 0).set8(0x7AB, 0x3C).set8(0x7B1, 0).set8(0x7AE, 0xC9).set8(0x7A2, 0);
    // Only Zone2 is changed, so the other owners still read CPU1 / LINK1 and show that the zones
    // are decoded separately.
    w.set16(0x6BA, 0xB101);                          // UPDATE_EN 0xB: disabled all the same
    // A clear bit protects a sector. The 16 clear bits at 4 kB each give 64 kB protected, leaving
    // 960 of the 1024 kB writable.
    w.set32(0x670, 0x0000FFFF).set8(0x670 + 6, 0);   // 16 sectors off in FLC1_B0, which is locked
    const SecurityExplanation e = loaded(w.bytes).explainSecurityConfig();
    std::vector<std::pair<std::string, std::string>> expected = {
        {"SSU mode", "SSU Mode 3 (0x03) - Production"},
        {"C29 device debug", "CPU based - CPU/HSM firmware unlocks debug (0x1)"},
        {"Per-zone debug", "Zone1: Password based - unlocked by presenting the password (0x2) | Zone2: Password "
                           "based - unlocked by presenting the password (0x2) | Zone3: Disabled - debug access "
                           "denied (0x4)"},
        {"Zone1 flash update owner", "CPU1 / LINK1 (enabled)."},
        {"Zone2 flash update", DISABLED},
        {"Zone3 flash update owner", "CPU1 / LINK1 (enabled)."},
        {"seccfg update owner", "CPU1 / LINK1 (enabled)."},
        {"Write/erase protection (WEPROT)",
         "16 flash sector(s) (~64 kB) write/erase protected, 960 kB writable; locked (until reset)."},
        {"RAM open policy", "RAMOPEN_LOCK = 0x7."},
        {"Boot policy", "Unrecognized boot configuration (BOOTPIN key 0x3c; none of the ROM default 0xFF, the "
                        "SysConfig default 0x00, or a custom configuration 0x5A)."},
        {"Emulation boot", "Disabled (no JTAG emulation-boot recovery path)."},
        {"Boot loader", "Boot loader is LOCKED (0xC9)."},
        {"Cross-core / multi-link sharing", "1 region(s) grant access to more than one link."},
    };
    EXPECT_EQ(pairs(e.does), expected);
}
