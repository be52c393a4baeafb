// Validation: the template and production images pass, each defect gives its exact findings in order.
#include "SeccfgImageWriter.h"

#include "security/seccfg/TiC29SecurityConfig.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace seccfgtest;
using Config = TiC29SecurityConfig;
using Findings = std::vector<std::string>;

namespace {

// Shared ending of both "no device recovery path" findings. Findings are compared as whole
// strings, so this text must match byte for byte. It has no trailing newline, and the part placed
// before it has to end with one.
const std::string NO_RECOVERY_TAIL =
    "  No boot path this check recognizes can enter a loader, so a\n"
    "  configuration that ever needs to be replaced cannot be assumed\n"
    "  reprovisionable (the seccfg flash is HSM-gated). Set\n"
    "  boot.emu_boot_en = true, or use a boot configuration that reaches a\n"
    "  UART boot mode.";

// Builds the expected text around a word that is inserted unchanged. Callers therefore pass the
// hex digits as the check prints them, lower case and without the prefix, such as "c002".
std::string seccfgOwnerFinding(const std::string& word, const std::string& expected)
{
    return "SECCFG-ERROR: Seccfg update config = 0x" + word + " is not an update owner this route programs as (expected " +
           expected +
           ").\n"
           "    In SSUMODE3 the security configuration can be replaced only from the\n"
           "    configured owner CPU and LINK context; with update disabled it cannot be\n"
           "    replaced at all and the device is permanently locked to this configuration.\n"
           "    Non-default owners are valid silicon settings; confirm the intended\n"
           "    re-provisioning path runs there before flashing.";
}

// Zone counterpart of the owner finding. The zone number appears twice in the text, so both places
// are filled from the same value.
std::string zoneOwnerFinding(int zone, const std::string& word, const std::string& expected)
{
    const std::string z = std::to_string(zone);
    return "SECCFG-ERROR: Zone" + z + " update config = 0x" + word +
           " is not an update owner this route programs as (expected " + expected + ").\n" +
           "    In SSUMODE3 Zone" + z + " flash can be erased/programmed only from\n" +
           "    the configured owner CPU and LINK context, and not at all if update is\n"
           "    disabled. A programming tool running outside that context cannot\n"
           "    reprogram this zone. Non-default owners are valid silicon settings;\n"
           "    confirm the intended update path runs there before flashing.";
}

// Owner list expected while hsFsDevice is unset. Once the flag is set the finding names only the
// CPU1 owner, which is why word 0xC002 passes in one case and fails in another.
const std::string BOTH_OWNERS =
    "0xc101: update enabled, owner CPU1 / LINK1, or 0xc002: update enabled, owner CPU-HSM / LINK2";
const std::string CPU1_OWNER = "0xc101: update enabled, owner CPU1 / LINK1";

// Returns the missing-grant findings from index first to the end of the table: 0 gives all seven,
// 7 or more gives none. A negative index would read before the array.
Findings necessaryFindingsFrom(int first)
{
    // The order here is the order in which the findings must be reported, because the vectors are
    // compared element by element.
    const char* addresses[] = {"10000000", "30226000", "30227000", "302c0000", "60080000", "6008c000", "60090000"};
    Findings findings;
    for (int i = first; i < 7; ++i)
        findings.push_back(std::string("SECCFG-ERROR: Necessary APR for 0x") + addresses[i] + " not defined");
    return findings;
}

// Holds copies of the outcome, so a test can still read it after the Config local to validate() is
// gone.
struct Validation
{
    bool passed;
    Findings errors;
    std::string lastError;
};

// Runs one validation on a fresh Config, so no finding or flag carries over between cases. An
// empty setUp tests false and is skipped.
Validation validate(TiCertificateType type, const Bytes& image, uint32_t mode,
                    const std::function<void(Config&)>& setUp = {})
{
    Config config;
    // Loading must succeed even for images of 2047 or 2049 bytes, because the size finding is
    // expected from validation and not from the load.
    EXPECT_TRUE(config.loadSecurityConfig(type, image));
    // The flags are set after loading and before validating, so validation sees them whatever the
    // load does to the object.
    if (setUp)
        setUp(config);
    const bool passed = config.validateSecurityConfig(mode);
    return {passed, config.errors, config.lastError};
}

} // namespace

TEST(SeccfgValidation, TheTemplateAndTheProductionImageValidateClean)
{
    // The list holds its own copies of both byte vectors, so they outlive the temporary writers
    // for the whole loop.
    for (const Bytes& image : {templateImage().bytes, mode3Image().bytes})
    {
        // Mode 0 is enough for CPU1, whose mode is taken from the word at 0x7F8 of the image. CPU2
        // and CPU3 need it from the caller.
        const Validation result = validate(TI_CERT_SECCFG_CPU1, image, 0);
        EXPECT_TRUE(result.passed);
        EXPECT_TRUE(result.errors.empty());
        EXPECT_EQ(result.lastError, "");
    }
}

TEST(SeccfgValidation, OnlyBytesInsideTheCrcRegionsChangeTheCrc)
{
    const SeccfgImageWriter base = templateImage();
    // These offsets sit on both sides of the uncovered gap 0x6C0 to 0x79F and of the stored CRC
    // word at 0x7F4. For example, 0x6BF is the last covered byte before the gap and 0x7A0 the
    // first one after it.
    for (size_t offset : {0x000, 0x5FF, 0x6BF, 0x7A0, 0x7F0, 0x7F3, 0x7FF})
    {
        Bytes image = base.bytes;
        image[offset] ^= 0x01;
        // Computed after the flip, while the stored word is untouched, so the message must pair
        // this new value with the CRC of the unchanged base.
        const uint32_t computed = bitwiseImageCrc(image);
        const Validation result = validate(TI_CERT_SECCFG_CPU1, image, 0);
        ASSERT_FALSE(result.passed) << offset;
        char expected[96];
        std::snprintf(expected, sizeof expected, "SECCFG-ERROR: CPU1 CRC mismatch - computed=0x%x expected=0x%x",
                      computed, base.crc());
        // Only the first finding is compared, since a flipped byte may also upset a field check
        // that reports later.
        EXPECT_EQ(result.errors.front(), expected) << offset;
    }
    // First, last and inner bytes of the gap. The CRC is deliberately not renewed, so passing
    // shows that these bytes do not enter it.
    for (size_t offset : {0x6C0, 0x6D5, 0x700, 0x79F})
    {
        Bytes image = base.bytes;
        image[offset] ^= 0x5A;
        EXPECT_TRUE(validate(TI_CERT_SECCFG_CPU1, image, 0).passed) << offset;
    }
    // The stored CRC is not part of its own input, yet changing it must still fail because the
    // computed value no longer matches.
    Bytes storedCrcChanged = base.bytes;
    storedCrcChanged[0x7F4] ^= 0xFF;
    EXPECT_FALSE(validate(TI_CERT_SECCFG_CPU1, storedCrcChanged, 0).passed);
}

TEST(SeccfgValidation, EdgeCasesGiveTheirExactFindingsInOrder)
{
    auto waived = [](Config& c) { c.ownerCheckWaived = true; };
    auto hsFs = [](Config& c) { c.hsFsDevice = true; };
    auto hsFsWaived = [](Config& c) { c.hsFsDevice = c.ownerCheckWaived = true; };
    // An invalid mode does not end validation: its own finding comes first, then all seven missing
    // grants follow, as they do for the template rows in mode 3.
    Findings ssu31 = {"SECCFG-ERROR: SSUMODE is invalid = 0x31"};
    for (const auto& f : necessaryFindingsFrom(0))
        ssu31.push_back(f);
    // Fills the eight boot table bytes 0x7C8 to 0x7CF with a mode that is not UART. The mode 3
    // image already carries boot key 0x5A, so the key needs no write here.
    Bytes bootAll03 = mode3Image().bytes;
    for (size_t i = 0; i < 8; ++i)
        bootAll03[0x7C8 + i] = 0x03;
    // CPU1 images need a renewed CRC after an edit, otherwise a mismatch would be reported ahead
    // of the finding under test.
    const Bytes bootAll03Crc = SeccfgImageWriter{bootAll03}.fixCrc().bytes;
    // Copied from the bytes before the CRC was renewed, so the case that uses it renews the CRC
    // itself. Entry 5 (0x7CD - 0x7C8) becomes 0x41, and a single UART entry is enough for a
    // recovery path.
    Bytes bootOne41 = bootAll03;
    bootOne41[0x7CD] = 0x41;
    Bytes short2047 = templateImage().bytes;
    short2047.pop_back();

    struct Case
    {
        const char* name;
        TiCertificateType type;
        Bytes image;
        // Zero for CPU1, which reads its mode from the image. For CPU2, zero is itself the error
        // one case expects.
        uint32_t mode;
        std::function<void(Config&)> setUp;
        // Complete list in reporting order. An empty list means that validation must pass.
        Findings expected;
    };
    // Waiving removes only the owner text: 0x5101 still gives the zone value finding. Outside mode
    // 3 the owner text is absent as well. DEBUG_CFG repeats the same line per bad field, four
    // times for 0x7777 and once for 0x4321. An APR end names its last 4 KB page, so 0x01000000 is
    // printed as 0x1000fff, and end 0x20001000 becomes 0x20001fff, still below start 0x20003000.
    // CPU2 and CPU3 cases leave the CRC stale because only CPU1 checks it.
    const std::vector<Case> cases = {
        {"mode 3 without the 0x30226000 grant", TI_CERT_SECCFG_CPU1,
         mode3Image().row(1, 0x30227000, 0x30227000, 0xC, 0x0001).fixCrc().bytes, 0, {},
         {"SECCFG-ERROR: Necessary APR for 0x30226000 not defined"}},
        {"mode 3 template rows", TI_CERT_SECCFG_CPU1, templateImage().set32(0x7F8, 3).fixCrc().bytes, 0, {},
         necessaryFindingsFrom(0)},
        {"SSU 0x31 runs the other checks", TI_CERT_SECCFG_CPU1,
         templateImage().set32(0x7F8, 0x31).set16(0x6BE, 0xC002).fixCrc().bytes, 0, {}, ssu31},
        {"owner 0xC002 reachable on HS-SE", TI_CERT_SECCFG_CPU1, mode3Image().set16(0x6BE, 0xC002).fixCrc().bytes, 0,
         {}, {}},
        {"owner 0xC002 on HS-FS", TI_CERT_SECCFG_CPU1, mode3Image().set16(0x6BE, 0xC002).fixCrc().bytes, 0, hsFs,
         {seccfgOwnerFinding("c002", CPU1_OWNER)}},
        {"owner 0xC002 on HS-FS, waived", TI_CERT_SECCFG_CPU1, mode3Image().set16(0x6BE, 0xC002).fixCrc().bytes, 0,
         hsFsWaived, {}},
        {"owner 0xC302 unreachable, both owners named", TI_CERT_SECCFG_CPU1,
         mode3Image().set16(0x6BE, 0xC302).fixCrc().bytes, 0, {}, {seccfgOwnerFinding("c302", BOTH_OWNERS)}},
        {"owner without link and update nibble", TI_CERT_SECCFG_CPU1, mode3Image().set16(0x6BE, 0x5100).fixCrc().bytes,
         0, waived,
         {"SECCFG-ERROR: Seccfg update config is invalid (LINK_OWNER=0) = 0x5100",
          "SECCFG-ERROR: Seccfg update config is invalid (UPDATE_EN) = 0x5100"}},
        {"zone word 0x5101 in mode 3", TI_CERT_SECCFG_CPU1, mode3Image().set16(0x6B8, 0x5101).fixCrc().bytes, 0, {},
         {"SECCFG-ERROR: Zone1 config = 0x5101", zoneOwnerFinding(1, "5101", BOTH_OWNERS)}},
        {"zone word 0x5101 in mode 3, waived", TI_CERT_SECCFG_CPU1, mode3Image().set16(0x6B8, 0x5101).fixCrc().bytes,
         0, waived, {"SECCFG-ERROR: Zone1 config = 0x5101"}},
        {"zone word 0x5101 in mode 2", TI_CERT_SECCFG_CPU1,
         mode3Image().set32(0x7F8, 0x0C).set16(0x6B8, 0x5101).fixCrc().bytes, 0, {},
         {"SECCFG-ERROR: Zone1 config = 0x5101"}},
        {"zone3 owner 0xC002 on HS-FS", TI_CERT_SECCFG_CPU1, mode3Image().set16(0x6BC, 0xC002).fixCrc().bytes, 0, hsFs,
         {zoneOwnerFinding(3, "c002", CPU1_OWNER)}},
        {"DEBUG_CFG 0x7777", TI_CERT_SECCFG_CPU1, templateImage().set16(0x7A0, 0x7777).fixCrc().bytes, 0, {},
         Findings(4, "SECCFG-ERROR: Debug config = 0x7777")},
        {"DEBUG_CFG zone2 only", TI_CERT_SECCFG_CPU1, templateImage().set16(0x7A0, 0x4321).fixCrc().bytes, 0, {},
         {"SECCFG-ERROR: Debug config = 0x4321"}},
        {"RAMOPEN 0x00", TI_CERT_SECCFG_CPU1, templateImage().set8(0x7B2, 0).fixCrc().bytes, 0, {},
         {"SECCFG-ERROR: Ramopen lock is invalid = 0x0"}},
        {"CPU2 with mode 0", TI_CERT_SECCFG_CPU2, templateImage().bytes, 0, {},
         {"SSUMODE parameter required for CPU2/CPU3 validation (get it from CPU1)"}},
        {"CPU2 in mode 3: no CRC or status check", TI_CERT_SECCFG_CPU2,
         templateImage().set32(0x7F4, 0x12345678).set32(0x7B8, 0xFFFFFFFF).set8(0x7B2, 0).bytes, 3, {}, {}},
        {"CPU3 with erased status words", TI_CERT_SECCFG_CPU3,
         templateImage().set32(0x7B8, 0xFFFFFFFF).set32(0x7BC, 0xFFFFFFFF).set32(0x7F4, 0).bytes, 3, {},
         {"SECCFG-ERROR: CPU3 seccfg status is invalid"}},
        {"CPU3 rows without link, zero stack and link bytes", TI_CERT_SECCFG_CPU3,
         templateImage().row(2, 0, 0, 0, 0x0040).set8(0x7D4, 0x04).set8(0x7E7, 0x08).bytes, 3, {},
         {"APR2 config = 0x40", "Stack4 config = 0x4", "Link15 config = 0x8"}},
        {"boot key 0x5A, BOOTDEF all 0x03", TI_CERT_SECCFG_CPU1, bootAll03Crc, 0, {},
         {"SECCFG-ERROR: no device recovery path\n"
          "  Custom boot modes (BOOTPIN key 0x5A) list no UART boot mode and\n"
          "  emulation boot is disabled (EMU_BOOTEN.ENABLE = 0).\n" +
          NO_RECOVERY_TAIL}},
        {"boot key 0x5A, one BOOTDEF 0x41", TI_CERT_SECCFG_CPU1, SeccfgImageWriter{bootOne41}.fixCrc().bytes, 0, {},
         {}},
        {"boot key 0x5A, emulation boot", TI_CERT_SECCFG_CPU1,
         SeccfgImageWriter{bootAll03Crc}.set8(0x7B1, 1).fixCrc().bytes, 0, {}, {}},
        {"boot key 0x3C", TI_CERT_SECCFG_CPU1, templateImage().set8(0x7AB, 0x3C).fixCrc().bytes, 0, {},
         {"SECCFG-ERROR: no device recovery path\n"
          "  The boot configuration (BOOTPIN key 0x3C) is none of the ROM default 0xFF,\n"
          "  the SysConfig default 0x00, or a custom configuration listing a UART\n"
          "  boot mode, and emulation boot is disabled (EMU_BOOTEN.ENABLE = 0).\n" +
          NO_RECOVERY_TAIL}},
        {"oversized and reversed APRs", TI_CERT_SECCFG_CPU1,
         mode3Image().row(7, 0x00000000, 0x01000000, 0, 0x0041).row(8, 0x20003000, 0x20001000, 0, 0x0041).fixCrc().bytes,
         0, {},
         {"SECCFG-ERROR: Invalid APR size for (7 0x0 0x1000fff)",
          "SECCFG-ERROR: Invalid APR size for (8 0x20003000 0x20001fff)"}},
        {"a 2047-byte image", TI_CERT_SECCFG_CPU1, short2047, 0, {}, {"Invalid seccfg size - expected 2048 bytes"}},
        {"a 2049-byte image", TI_CERT_SECCFG_CPU3, Bytes(2049, 0), 3, {}, {"Invalid seccfg size - expected 2048 bytes"}},
    };
    for (const auto& c : cases)
    {
        const Validation result = validate(c.type, c.image, c.mode, c.setUp);
        // Ties the return value to the findings, so a run that reports something but returns true
        // is caught too.
        EXPECT_EQ(result.passed, c.expected.empty()) << c.name;
        EXPECT_EQ(result.errors, c.expected) << c.name;
    }
}

TEST(SeccfgValidation, LastErrorListsEveryFindingIndented)
{
    // The CRC is left stale on purpose to get a first finding. With two bad debug fields in 0x4771
    // and one bad lock byte, the total is 1 + 2 + 1 = 4.
    const Validation result =
        validate(TI_CERT_SECCFG_CPU1, templateImage().set16(0x7A0, 0x4771).set8(0x7B2, 0x11).bytes, 0);
    // Must stop the test on failure, because errors[0] is read below.
    ASSERT_EQ(result.errors.size(), 4u);
    // The CRC line is taken from the result as its digits depend on the image; the rest is
    // literal. Each finding gets two spaces in front and a newline after it, including the last.
    EXPECT_EQ(result.lastError, "Validation failed with 4 error(s):\n  " + result.errors[0] +
                                    "\n  SECCFG-ERROR: Debug config = 0x4771\n"
                                    "  SECCFG-ERROR: Debug config = 0x4771\n"
                                    "  SECCFG-ERROR: Ramopen lock is invalid = 0x11\n");
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test that leaves the CRC digits open.
    EXPECT_EQ(result.errors[0].rfind("SECCFG-ERROR: CPU1 CRC mismatch - computed=0x", 0), 0u);
}

TEST(SeccfgValidation, EarlyFailuresAndRevalidationReplaceTheFindings)
{
    // One object is used throughout, unlike in validate(), so findings left over from an earlier
    // run would show up.
    Config config;
    // A valid mode is passed, so the missing data is the only reason to fail.
    EXPECT_FALSE(config.validateSecurityConfig(3));
    EXPECT_EQ(config.lastError, "Security configuration data not loaded");
    EXPECT_EQ(config.errors, Findings{config.lastError});

    ASSERT_TRUE(config.loadSecurityConfig(TI_CERT_SECCFG_CPU1, templateImage().set8(0x7B2, 0).bytes));
    EXPECT_FALSE(config.validateSecurityConfig(0));
    // The stale CRC and the zero lock byte give one finding each.
    EXPECT_EQ(config.errors.size(), 2u);
    ASSERT_TRUE(config.loadSecurityConfig(TI_CERT_SECCFG_CPU1, templateImage().bytes));
    EXPECT_TRUE(config.validateSecurityConfig(0));
    // The two earlier findings must be gone: a new run replaces the list and does not append to
    // it.
    EXPECT_TRUE(config.errors.empty());
    EXPECT_EQ(config.lastError, "");
}

TEST(SeccfgValidation, ChecksOnShortBytesSkipTheFieldsThatAreNotThere)
{
    // Nothing is loaded, since these checks work on the bytes passed in, append to the given list
    // and return how many findings they added.
    const Config config;
    // Zero is invalid in all three fields, so a check that can read its field must report: four
    // debug findings, two for the update word (link owner and enable) and one for the lock.
    const Bytes image = templateImage().set8(0x7B2, 0).set16(0x7A0, 0).set16(0x6BE, 0).bytes;
    struct Case
    {
        // Each limit is the field offset plus its width: 0x6BE + 2 = 1728, 0x7A0 + 2 = 1954 and
        // 0x7B2 + 1 = 1971. The cases test one byte short and the exact length.
        size_t length;
        size_t debug, update, ramopen;
    };
    // DEBUG_CFG needs 1954 bytes, SECCFG_UPDATE_CFG 1728, RAMOPEN_LOCK 1971.
    for (const Case& c : {Case{1727, 0, 0, 0}, Case{1728, 0, 2, 0}, Case{1953, 0, 2, 0}, Case{1954, 4, 2, 0},
                          Case{1970, 4, 2, 0}, Case{1971, 4, 2, 1}})
    {
        const Bytes part(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(c.length));
        Findings findings;
        EXPECT_EQ(config.checkDebugConfig(part, 3, findings), c.debug) << c.length;
        EXPECT_EQ(config.checkSeccfgUpdateConfig(part, 0x30, findings), c.update) << c.length;
        EXPECT_EQ(config.checkRamopenLock(part, findings), c.ramopen) << c.length;
        // The returned counts must agree with what was appended, so a check cannot add a finding
        // without counting it.
        EXPECT_EQ(findings.size(), c.debug + c.update + c.ramopen);
    }
    Bytes customBoot = image;
    // Key 0x5A selects the custom boot table, so the table bytes have to be present as well.
    customBoot[0x7AB] = 0x5A;
    Findings findings;
    // 1969 bytes end just before the emulation boot byte at 0x7B1, so the check is skipped without
    // a finding.
    EXPECT_EQ(config.checkBootConfig(Bytes(customBoot.begin(), customBoot.begin() + 1969), findings), 0u);
    // 1999 bytes include that byte but miss the last table entry at 0x7CF, which is reported as
    // incomplete data.
    EXPECT_EQ(config.checkBootConfig(Bytes(customBoot.begin(), customBoot.begin() + 1999), findings), 1u);
    // Both calls share this list, so a single entry also confirms that the first call added
    // nothing.
    EXPECT_EQ(findings, Findings{"SECCFG-ERROR: Boot configuration data incomplete"});
}
