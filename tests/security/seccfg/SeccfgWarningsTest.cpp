// The warning rules: conditions, texts and the order after sorting.
#include "SeccfgExplainFixtures.h"

#include "security/seccfg/SeccfgDebugPassword.h"
#include "security/seccfg/SecurityExplanationReport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

using namespace seccfgtest;
using Config = TiC29SecurityConfig;

namespace {

// Checks which findings explainSecurityConfig reports for a given image, how they are worded and
// in what order they come. The tests start from a fixture, overwrite single fields, refresh the
// CRC and then explain the result. Whole lists are compared through titles, which puts the
// severity before the title, so a title that already begins with its severity shows the word
// twice. Single warnings are looked up by exact title. The default debug password is shared by all
// configurations, and the one test that changes it has to put it back before other tests run.
std::vector<std::string> titles(const std::vector<SecurityFinding>& findings)
{
    std::vector<std::string> out;
    for (const auto& f : findings)
        out.push_back(severityName(f.severity) + " " + f.title);
    return out;
}

// Returns the first match, or null when no warning has exactly this title. The pointer refers into
// e.warnings, so callers keep the explanation in a named variable for as long as they use the
// result. Only warnings are searched; irreversible items need their own lookup.
const SecurityFinding* find(const SecurityExplanation& e, const std::string& title)
{
    const auto it = std::find_if(e.warnings.begin(), e.warnings.end(),
                                 [&](const SecurityFinding& f) { return f.title == title; });
    return it == e.warnings.end() ? nullptr : &*it;
}

// Mode 3, every owner and the seccfg owner disabled, all debug off and committed, FLC1_B0 committed with
// its 32 sectors protected, and the runtime's code row also writable by LINK3.
SeccfgImageWriter lockoutImage()
{
    SeccfgImageWriter w = reflashableImage();
    // The four words are the update settings of Zone1, Zone2, Zone3 and the seccfg itself. The top
    // nibble decides: 0x3 disables updates, while 0xC, as in 0xC101, enables them.
    w.set16(0x6B8, 0x3101).set16(0x6BA, 0x3101).set16(0x6BC, 0x3101).set16(0x6BE, 0x3101);
    // All four debug nibbles become 4, disabled, and the byte at 0x7A3 commits that setting.
    w.set16(0x7A0, 0x4444).set8(0x7A3, 1);
    // Zero is the restricting value in both fields: 32 cleared bits protect 32 sectors, and a zero
    // byte at 0x677 commits them.
    w.set32(0x670, 0).set8(0x677, 0);
    // With two access bits for each link, 0xCC is binary 11 00 11 00, which gives read and write
    // to LINK1 and LINK3. The second writer is what raises the code region warning.
    w.row(8, 0x20100000, 0x2010F000, 0xCC, 0x0081);
    // Has to come after the last write, because the stored CRC must match the finished bytes.
    return w.fixCrc();
}

const char* const MERGED = "INFO Merged peripheral APR spans unpopulated space";

} // namespace

TEST(SeccfgWarnings, FullLockoutImageSortedList)
{
    const SecurityExplanation e = explainable(lockoutImage().bytes).explainSecurityConfig();
    // The order is by falling severity: IRRECOVERABLE, LOCKOUT, CAUTION, INFO. Three rows each
    // raise the merged span warning, and equal titles are kept rather than folded into one.
    const std::vector<std::string> expected = {
        "IRRECOVERABLE IRRECOVERABLE: seccfg permanently frozen",
        "IRRECOVERABLE IRRECOVERABLE: C29 debug permanently disabled",
        "LOCKOUT LOCKOUT: no zone is updatable",
        "LOCKOUT LOCKOUT: app flash frozen",
        "LOCKOUT LOCKOUT: UART is the only surviving reflash path",
        "CAUTION CAUTION: code region writable by another link",
        MERGED, MERGED, MERGED,
    };
    EXPECT_EQ(titles(e.warnings), expected);
    EXPECT_EQ(e.warnings[0].detail,
              "The seccfg block's own update authority is disabled in a production (SSUMODE3) image. This device can "
              "NEVER be re-provisioned -- no new keys, no new security policy, no debug re-open via a new config. "
              "This is irrecoverable. Combined with the committed/disabled debug policy, there is no recovery path.");
    // One warning collects all rows concerned, joined by semicolons. Row 4 comes from the fixture
    // and row 8 from lockoutImage.
    EXPECT_EQ(e.warnings[5].detail,
              "A link other than the execute owner can write instructions into a code region and enter them as the "
              "owner, inheriting the owner's peripheral set: APR4 0x20000000-0x20007FFF executes as LINK3 but is "
              "writable by LINK1; APR8 0x20100000-0x2010FFFF executes as LINK1 but is writable by LINK3. Grant each code region's write access to its execute owner alone.");
    // The numbers belong together: 68 kB of span less 20 kB of register blocks leaves the 48 kB
    // reported as unpopulated.
    EXPECT_EQ(e.warnings[6].detail,
              "APR 3 spans 0x60080000-0x60090FFF (68 kB) to reach 5 register blocks totalling 20 kB; the other 48 kB "
              "is unpopulated address space this grant also opens. Naming the blocks individually costs more APR "
              "rows and no dead span.");
    // This ending depends on mode and seccfg owner. It appears here because the mode is 3 and the
    // owner that could replace the configuration is disabled.
    const std::string suffix = " [PERMANENT: the seccfg update owner is disabled]";
    EXPECT_EQ(titles(e.irreversible),
              (std::vector<std::string>{"INFO DEBUG_CFG_COMMIT", "INFO WEPROT_*_COMMIT", "INFO Zone1 update disabled",
                                        "INFO Zone2 update disabled", "INFO Zone3 update disabled",
                                        "INFO seccfg update disabled"}));
    EXPECT_EQ(e.irreversible[1].detail,
              "Write/erase protection is committed for every power-on cycle for: FLC1_B0." + suffix);
    EXPECT_EQ(e.summary, "SSU Mode 3 (0x03) - Production; 6 irreversible item(s), 9 warning(s) (2 "
                         "IRRECOVERABLE-risk).");
}

TEST(SeccfgWarnings, LockoutImageInModeTwoKeepsOnlyTheIrreversibleItemsAndTheLatentCaution)
{
    SeccfgImageWriter w = lockoutImage();
    w.set32(0x7F8, 0x0C);
    const SecurityExplanation e = explainable(w.fixCrc().bytes).explainSecurityConfig();
    // Against mode 3, the two IRRECOVERABLE and three LOCKOUT warnings go and the latent authority
    // caution is added: 9 - 5 + 1 = 5. The code region and merged span warnings do not depend on
    // this change of mode.
    EXPECT_EQ(titles(e.warnings), (std::vector<std::string>{
                                      "CAUTION CAUTION: code region writable by another link",
                                      "CAUTION CAUTION: latent authority bits (recoverable in this mode)",
                                      MERGED, MERGED, MERGED}));
    const std::string suffix = " [not binding in SSUMODE1/2: the seccfg stays updatable by any LINK]";
    // The size is checked first because the loop below would pass without testing anything on an
    // empty list.
    ASSERT_EQ(e.irreversible.size(), 6u);
    for (const auto& item : e.irreversible)
        EXPECT_EQ(item.detail.substr(item.detail.size() - suffix.size()), suffix) << item.title;
    // With no IRRECOVERABLE warning left, the bracket that counts them is dropped from the
    // summary.
    EXPECT_EQ(e.summary, "SSU Mode 2 (0x0C); 6 irreversible item(s), 5 warning(s).");
}

TEST(SeccfgWarnings, DebugPasswordSlots)
{
    SeccfgImageWriter w = reflashableImage();
    w.set16(0x7A0, 0x4222); // C29, Zone1, Zone2 password based; Zone3 disabled
    // Fills the C29 slot with 0xFF and the full slots of Zone2 (0x720) and Zone3 (0x760) with
    // zeros. Zone3 debug is disabled, so its slot is not password-gated and must be missing from
    // the detail text, although its bytes are just as uniform.
    for (size_t i = 0; i < 16; ++i)
        w.set8(0x780 + i, 0xFF).set8(0x720 + i, 0x00).set8(0x760 + i, 0x00);
    const SecurityExplanation e = explainable(w.fixCrc().bytes).explainSecurityConfig();
    const SecurityFinding* degenerate = find(e, "CAUTION: degenerate debug password");
    ASSERT_NE(degenerate, nullptr);
    EXPECT_EQ(degenerate->detail, "A password-gated debug slot carries an all-0x00 or all-0xFF key: C29 device (all "
                                  "0xFF), Zone2 full (all 0x00). Those are the values an unfilled tool leaves behind "
                                  "and the first a probe tries; set a real 128-bit password.");
    EXPECT_NE(find(e, "C29 debug password is not the engine default"), nullptr);

    // The C29 slot on the default: no W7, even though Zone1's slot is the default too. Outside mode 3: neither.
    for (size_t i = 0; i < 16; ++i)
        w.set8(0x780 + i, 0xD2);
    const SecurityExplanation onDefault = explainable(w.fixCrc().bytes).explainSecurityConfig();
    EXPECT_EQ(find(onDefault, "C29 debug password is not the engine default"), nullptr);
    // The C29 slot is no longer uniform in a reported way, but the zeros in Zone2's full slot are
    // still there and keep this warning alive.
    EXPECT_NE(find(onDefault, "CAUTION: degenerate debug password"), nullptr);
    w.set32(0x7F8, 0x0C);
    const SecurityExplanation mode2 = explainable(w.fixCrc().bytes).explainSecurityConfig();
    EXPECT_EQ(find(mode2, "CAUTION: degenerate debug password"), nullptr);
}

TEST(SeccfgWarnings, DefaultDebugPasswordIsOneSetting)
{
    SeccfgImageWriter w = reflashableImage();
    w.set16(0x7A0, 0x4222);
    for (size_t i = 0; i < 16; ++i)
        w.set8(0x780 + i, 0xD2);
    const Bytes image = w.fixCrc().bytes;
    // Builds the expected value in place, all bytes 0xD2, and so confirms the starting state
    // before the test changes the shared setting.
    EXPECT_EQ(engineDefaultDebugPassword(), SeccfgDebugPassword{[] {
                  SeccfgDebugPassword p;
                  p.fill(0xD2);
                  return p;
              }()});

    SeccfgDebugPassword other;
    other.fill(0x3C);
    setEngineDefaultDebugPassword(other);
    const SecurityExplanation e = explainable(image).explainSecurityConfig();
    SeccfgDebugPassword standard;
    standard.fill(0xD2);
    // The default is restored before the first check on e, so a failing or throwing check cannot
    // leave the changed value to later tests. The results in e were worked out while the other
    // value was in force and are not affected.
    setEngineDefaultDebugPassword(standard);
    // Neither the C29 slot nor Zone1's slot holds the host's value any more.
    EXPECT_NE(find(e, "C29 debug password is not the engine default"), nullptr);
    // Path 1 is JTAG. The same image bytes are judged twice, blocked under the other default and
    // open under the standard one, so the verdict depends on the shared setting as well as on the
    // image.
    EXPECT_EQ(e.reflash_paths.at(1).verdict, VERDICT_BLOCKED);
    EXPECT_EQ(explainable(image).explainSecurityConfig().reflash_paths.at(1).verdict, VERDICT_OK);
}

TEST(SeccfgWarnings, MergedPeripheralSpan)
{
    SeccfgImageWriter w = templateImage();
    // The row runs from 0x00100000 to the end of the page at 0x0010F000, that is 0x0010FFFF:
    // sixteen pages or 64 kB. The cases below place their register blocks against this span.
    w.row(0, 0x00100000, 0x0010F000, 0xC, 0x0001);
    const Bytes image = w.fixCrc().bytes;
    struct Case
    {
        // A warning needs at least two blocks inside the row, and they must fill less than the
        // space left over. The first case has 4 + 4 = 8 kB against 56 kB and warns; the third has
        // 16 + 16 = 32 kB against 32 kB and does not. In the fifth, B crosses the end of the row
        // and is not clipped to it: clipping would again give 8 kB and a warning.
        std::vector<SecurityPeripheralExtent> blocks;
        const char* detail; // null: no warning
    } const cases[] = {
        {{{"A", 0x00100000, 0x00100FFF}, {"B", 0x00108000, 0x00108FFF}},
         "APR 0 spans 0x100000-0x10FFFF (64 kB) to reach 2 register blocks totalling 8 kB; the other 56 kB is "
         "unpopulated address space this grant also opens. Naming the blocks individually costs more APR rows and "
         "no dead span."},
        {{{"A", 0x00100000, 0x00107FFF}, {"B", 0x00108000, 0x0010FFFF}}, nullptr},
        {{{"A", 0x00100000, 0x00103FFF}, {"B", 0x0010C000, 0x0010FFFF}}, nullptr}, // 32 kB: not less than the rest
        {{{"A", 0x00100000, 0x00100FFF}}, nullptr},                                // one block
        {{{"A", 0x00100000, 0x00100FFF}, {"B", 0x0010F000, 0x00110FFF}}, nullptr}, // B reaches outside
        {{}, nullptr},
    };
    for (const auto& c : cases)
    {
        Config config = explainable(image, false);
        // Replaces the list of register blocks before the explanation is asked for, so each case
        // alone decides which blocks exist.
        config.peripheralExtents = c.blocks;
        const SecurityExplanation e = config.explainSecurityConfig();
        const SecurityFinding* merged = find(e, "Merged peripheral APR spans unpopulated space");
        if (!c.detail)
        {
            EXPECT_EQ(merged, nullptr) << c.blocks.size();
            // The cases without a detail text end here, since the checks below read through the
            // pointer.
            continue;
        }
        ASSERT_NE(merged, nullptr);
        EXPECT_EQ(merged->detail, c.detail);
        EXPECT_EQ(merged->severity, SEVERITY_INFO);
    }
}

TEST(SeccfgWarnings, RuleConditions)
{
    using Setup = std::function<void(SeccfgImageWriter&, Config&)>;
    struct Case
    {
        const char* name;
        Setup setup;
        // Must be the full title including its severity word, because the lookup compares whole
        // strings. A misspelt title would make a case that expects silence pass without testing
        // its rule.
        const char* title;
        bool present;
    };
    const char* const w8 = "LOCKOUT: an enabled owner no kernel can run as";
    const char* const w10 = "LOCKOUT: UART is the only surviving reflash path";
    const char* const w11 = "CAUTION: latent authority bits (recoverable in this mode)";
    const char* const w4 = "CAUTION: update authority held by a CPU, not the HSM";
    // Keeps the range of row 8 and the access of LINK1 but drops 0x80 from the last argument.
    // Without that bit the row no longer counts as code that LINK1 executes.
    auto noCodeRow = [](SeccfgImageWriter& w) { w.row(8, 0x20100000, 0x2010F000, 0xC, 0x0001); };
    // Changes a single byte inside the first password slot, at 0x6C0 + 5. That is enough to lose
    // the JTAG path, so UART is the only one left.
    auto noZoneGate = [](SeccfgImageWriter& w) { w.set8(0x6C5, 0); };
    // Most rules have one case that fires and neighbours that remove one condition. For W8, LINK1
    // without a code row is tolerated while RAM is open and emulation boot is on; locking RAM
    // (0x5A at 0x7B2) or clearing 0x7B1 brings the warning. LINK5 gets it even with the fixture's
    // code row, because that row runs as LINK1. An HSM owner never depends on a code row here.
    const Case cases[] = {
        {"W8 silent for LINK1 under RAMOPEN with emulation boot", [&](auto& w, auto&) { noCodeRow(w); }, w8, false},
        {"W8 with RAM locked", [&](auto& w, auto&) { noCodeRow(w); w.set8(0x7B2, 0x5A); }, w8, true},
        {"W8 without emulation boot", [&](auto& w, auto&) { noCodeRow(w); w.set8(0x7B1, 0); }, w8, true},
        {"W8 silent with a code row of the owner", [](auto& w, auto&) { w.set8(0x7B2, 0x5A); }, w8, false},
        {"W8 for LINK5", [](auto& w, auto&) { w.set16(0x6BE, 0xC105); }, w8, true},
        {"W8 silent for an HSM owner", [&](auto& w, auto&) { noCodeRow(w); w.set16(0x6BE, 0xC002).set8(0x7B2, 0x5A); },
         w8, false},
        {"W10 when only UART survives", [&](auto& w, auto&) { noZoneGate(w); }, w10, true},
        {"W10 silent for the HSM owner", [&](auto& w, auto&) { noZoneGate(w); w.set16(0x6BE, 0xC002); }, w10, false},
        {"W10 silent on HS-FS", [&](auto& w, auto& c) { noZoneGate(w); c.hsFsDevice = true; }, w10, false},
        {"W10 silent while JTAG survives", [](auto&, auto&) {}, w10, false},
        {"W11 in mode 1 with a committed debug", [](auto& w, auto&) { w.set32(0x7F8, 0x30).set8(0x7A3, 1); }, w11, true},
        {"W11 silent in mode 1 with everything enabled", [](auto& w, auto&) { w.set32(0x7F8, 0x30); }, w11, false},
        {"W11 silent in mode 3", [](auto& w, auto&) { w.set8(0x7A3, 1); }, w11, false},
        {"W4 for CPU-held owners", [](auto&, auto&) {}, w4, true},
        {"W4 silent for HSM owners",
         [](auto& w, auto&) { w.set16(0x6B8, 0xC002).set16(0x6BA, 0xC002).set16(0x6BC, 0x3101).set16(0x6BE, 0xC002); },
         w4, false},
        {"W3 caution with the seccfg owner enabled",
         [](auto& w, auto&) { w.set16(0x6B8, 0x3101).set16(0x6BA, 0x3101).set16(0x6BC, 0x3101); },
         "CAUTION: no zone is updatable", true},
        {"W12", [](auto& w, auto&) { w.set16(0x7A0, 0x4224); }, "CAUTION: C29 debug disabled", true},
        {"W12 silent outside mode 3", [](auto& w, auto&) { w.set16(0x7A0, 0x4224).set32(0x7F8, 0x0C); },
         "CAUTION: C29 debug disabled", false},
        {"W13", [](auto& w, auto&) { w.set16(0x7A0, 0x4441); }, "CAUTION: all zone debug disabled", true},
        {"W13 silent when committed", [](auto& w, auto&) { w.set16(0x7A0, 0x4441).set8(0x7A3, 1); },
         "CAUTION: all zone debug disabled", false},
        {"W14", [](auto& w, auto&) { w.set8(0x7A2, 1); }, "CAUTION: debug register locked", true},
        {"W14 silent when committed", [](auto& w, auto&) { w.set8(0x7A2, 1).set8(0x7A3, 1); },
         "CAUTION: debug register locked", false},
        {"W15", [](auto& w, auto&) { w.set8(0x7B2, 0x5A).set8(0x7B3, 1); }, "CAUTION: RAMOPEN committed", true},
        {"W15 silent with RAM open", [](auto& w, auto&) { w.set8(0x7B3, 1); }, "CAUTION: RAMOPEN committed", false},
    };
    for (const auto& c : cases)
    {
        SeccfgImageWriter w = reflashableImage();
        // The real Config can only be made once the image is final, but a setup may also want to
        // set a flag on it. The setup therefore writes to this throwaway object, and the flag is
        // carried over afterwards.
        Config probe;
        c.setup(w, probe);
        Config config = explainable(w.fixCrc().bytes);
        // Only this flag is copied. A new case that sets another member needs a line here too, or
        // its setting is lost without notice.
        config.hsFsDevice = probe.hsFsDevice;
        const SecurityExplanation e = config.explainSecurityConfig();
        EXPECT_EQ(find(e, c.title) != nullptr, c.present) << c.name;
    }
}

TEST(SeccfgWarnings, RuleTexts)
{
    SeccfgImageWriter w = reflashableImage();
    // Zone2 goes to the HSM and so drops out of the list of CPU-held owners, which leaves Zone1,
    // Zone3 and seccfg. The seccfg owner becomes LINK5, while the code row runs as LINK1. The last
    // two writes lock RAM and commit the lock.
    w.set16(0x6BA, 0xC002).set16(0x6BE, 0xC105).set8(0x7B2, 0x5A).set8(0x7B3, 1);
    const SecurityExplanation e = explainable(w.fixCrc().bytes).explainSecurityConfig();
    const SecurityFinding* w4 = find(e, "CAUTION: update authority held by a CPU, not the HSM");
    ASSERT_NE(w4, nullptr);
    EXPECT_EQ(w4->detail, "The update owner of Zone1, Zone3, seccfg is a C29 CPU. Code running on that CPU can "
                          "reprogram the flash it owns, including the security configuration that governs it; the "
                          "HSM's authenticated update path is bypassed. TI's shipped defaults name CPU-HSM.");
    const SecurityFinding* w8 = find(e, "LOCKOUT: an enabled owner no kernel can run as");
    ASSERT_NE(w8, nullptr);
    EXPECT_EQ(w8->detail, "The seccfg update owner is CPU1 / LINK5, but no code APR in this table executes as LINK5, "
                          "so nothing can run under the authority that may replace the configuration. Make that link "
                          "the execute owner of the kernel's code region, or name an owner a kernel does run as.");
    const SecurityFinding* w15 = find(e, "CAUTION: RAMOPEN committed");
    ASSERT_NE(w15, nullptr);
    // A third form of the ending: the mode is 3 but the seccfg owner is still enabled, so a new
    // configuration could change the setting.
    EXPECT_EQ(w15->detail, "RAM access is locked after boot and committed for every power-on cycle. [changeable only "
                           "by re-provisioning through the seccfg update owner]");

    SeccfgImageWriter blocked = reflashableImage();
    blocked.set8(0x7AB, 0x3C).set8(0x7B1, 0);
    const SecurityExplanation none = explainable(blocked.fixCrc().bytes).explainSecurityConfig();
    const SecurityFinding* w9 = find(none, "LOCKOUT: no reflash path survives");
    ASSERT_NE(w9, nullptr);
    // The two reasons are taken from the same explanation, so this fixes the frame, the order UART
    // before JTAG and the separators, but not the wording of the reasons.
    EXPECT_EQ(w9->detail, "Every reflash path is blocked, so once this configuration is in force no flash kernel can "
                          "run to replace it; UART: " +
                              none.reflash_paths[0].reason + "; JTAG: " + none.reflash_paths[1].reason);
}

TEST(SeccfgWarnings, ZoneItemsInEveryMode)
{
    for (uint32_t mode : {0x30u, 0x0Cu, 0x03u})
    {
        SeccfgImageWriter w = reflashableImage();
        w.set32(0x7F8, mode).set16(0x6BA, 0x3101);
        const SecurityExplanation e = explainable(w.fixCrc().bytes).explainSecurityConfig();
        const auto item = std::find_if(e.irreversible.begin(), e.irreversible.end(),
                                       [](const SecurityFinding& f) { return f.title == "Zone2 update disabled"; });
        ASSERT_NE(item, e.irreversible.end()) << mode;
        // Searching backwards from position 0 can only match at the start, so the result 0 means
        // that the detail begins with this text. The comparison stops at the opening bracket
        // because the ending after it changes with the mode.
        EXPECT_EQ(item->detail.rfind("Zone2 flash update authority is disabled (UPDATE_EN = 0x3); in SSUMODE3 that "
                                     "zone's flash cannot be reprogrammed on-target. [",
                                     0),
                  0u);
    }
}

TEST(SeccfgWarnings, SummaryCountsOneIrrecoverableRisk)
{
    SeccfgImageWriter w = reflashableImage();
    // Disables the seccfg owner and commits the RAM setting but leaves debug uncommitted. Only one
    // IRRECOVERABLE warning remains, against two in the lockout image. The RAM commit is listed as
    // irreversible even though RAM is left open.
    w.set16(0x6BE, 0x3101).set8(0x7B3, 1);
    const SecurityExplanation e = explainable(w.fixCrc().bytes).explainSecurityConfig();
    EXPECT_EQ(titles(e.irreversible),
              (std::vector<std::string>{"INFO RAMOPEN_COMMIT", "INFO seccfg update disabled"}));
    EXPECT_EQ(e.warnings.size(), 6u);
    EXPECT_EQ(e.summary, "SSU Mode 3 (0x03) - Production; 2 irreversible item(s), 6 warning(s) (1 "
                         "IRRECOVERABLE-risk).");
}
