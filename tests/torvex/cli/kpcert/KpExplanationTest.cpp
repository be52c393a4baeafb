// The key-provisioning explainer and its two reports, on payloads of the builder and variants with one
// extension re-encoded.
#include "KpCertTestSupport.h"
#include "KpExplainFixtures.h"
#include "security/TiCertificateParser.h"
#include "security/seccfg/SecurityExplanationReport.h"
#include "torvex/cli/kpcert/KpExplanation.h"
#include "torvex/cli/kpcert/KpExplanationReport.h"

#include <botan/bigint.h>
#include <botan/der_enc.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace cli;
using kptest::Bytes;
using Oids = TiCertificateParser::TiOids;

// Explains a payload that is expected to be accepted. The check is not fatal, so after a failure
// the caller still gets the explanation as it stands, and the error text appears in the test
// output.
SecurityExplanation explained(const Bytes& payload, bool dryRun = false)
{
    SecurityExplanation explanation;
    std::string error;
    EXPECT_TRUE(explainKpCertificate(payload, dryRun, explanation, error)) << error;
    return explanation;
}

// Keeps the order of the findings. Comparing the whole list therefore checks the order and also
// that no extra finding has crept in.
std::vector<std::string> titles(const std::vector<SecurityFinding>& findings)
{
    std::vector<std::string> out;
    for (const SecurityFinding& finding : findings)
        out.push_back(finding.title);
    return out;
}

// Returns the first finding with exactly this title, or null. The pointer leads into the caller's
// vector, so the explanation must be held in a variable while the result is used.
const SecurityFinding* findingOf(const std::vector<SecurityFinding>& findings, const std::string& title)
{
    for (const SecurityFinding& finding : findings)
        if (finding.title == title)
            return &finding;
    return nullptr;
}

std::string detailOf(const std::vector<SecurityFinding>& findings, const std::string& title)
{
    const SecurityFinding* finding = findingOf(findings, title);
    return finding ? finding->detail : "<none>";
}

// Takes the first part by value and appends to that copy, which leaves the shared payloads
// untouched.
Bytes concatenated(Bytes first, const Bytes& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// Serialises without whitespace and in member order, so a fragment of a report can be compared as
// one string.
std::string compact(const rapidjson::Value& value)
{
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    value.Accept(writer);
    return text.GetString();
}

// RapidJSON keeps members in the order they were added, so this list shows the order in which a
// reader of the report meets the keys.
std::vector<std::string> keysOf(const rapidjson::Value& object)
{
    std::vector<std::string> keys;
    for (const auto& member : object.GetObject())
        keys.push_back(member.name.GetString());
    return keys;
}

// Pins the wording of the plainest accepted payload: one key set, revision 1, floors of 1 and no
// protection. The later tests change one or a few extensions of this same payload, so its rows are
// the baseline they are measured against.
TEST(KpExplanation, SingleKeySetIsIrrecoverableAndFlexible)
{
    const Bytes& payload = kptest::singleKpPayload();
    const SecurityExplanation explanation = explained(payload);
    EXPECT_EQ(explanation.summary,
        "Programs the customer key set and OTP security policy into device fuses (one-time).");
    // The single warning also proves that a floor of 1 adds no gating warning, although the SBL
    // and HSM runtime floors are both programmed here.
    ASSERT_EQ(explanation.warnings.size(), 1u);
    EXPECT_EQ(explanation.warnings[0].title, "Single key set");
    EXPECT_EQ(explanation.warnings[0].severity, SEVERITY_IRRECOVERABLE);
    EXPECT_EQ(explanation.warnings[0].detail, "No backup key set is provisioned: if the SMPK private key is lost or "
                                              "compromised, the device cannot be re-keyed. IRRECOVERABLE.");
    EXPECT_EQ(titles(explanation.does),
        (std::vector<std::string>{"Provisioning profile", "Root of trust (SMPK)", "Certificate chain", "Key count",
            "Key revision", "SWREV SBL", "SWREV HSM runtime", "SWREV secure app", "SWREV SSU",
            "Keywriter minimum version", "Key material"}));
    EXPECT_EQ(detailOf(explanation.does, "Provisioning profile"),
        "FLEXIBLE: no OTP field is write- or read-protected; later updates (key revision switch, SWREV increments, "
        "extended-OTP writes) remain possible.");
    EXPECT_EQ(detailOf(explanation.does, "Certificate chain"), "Single primary certificate (SMPK-signed).");
    EXPECT_EQ(detailOf(explanation.does, "Key count"), "1 (single key set, SMPK/SMEK only).");
    EXPECT_EQ(detailOf(explanation.does, "Key revision"), "1 (primary key set SMPK/SMEK active).");
    EXPECT_EQ(detailOf(explanation.does, "SWREV SBL"),
        "Anti-rollback floor 1: SBL and CPU1/CPU3 application certificates below revision 1 no longer authenticate.");
    EXPECT_EQ(detailOf(explanation.does, "Keywriter minimum version"), "0x00000200.");
    EXPECT_EQ(detailOf(explanation.does, "Key material"),
        "SMPKH and SMEK present (AES-encrypted for the device; not host-reviewable -- the keywriter validates the "
        "values on-chip).");
    // The expected fingerprints are computed by the openssl program from the certificate itself,
    // so this comparison does not rest on the code under test.
    EXPECT_EQ(detailOf(explanation.does, "Root of trust (SMPK)"),
        "verify against your key inventory\n    SHA-1 fingerprint: " + kptest::opensslKeyFingerprint(payload, "sha1") +
            "\n    SHA-512 fingerprint: " + kptest::opensslKeyFingerprint(payload, "sha512"));
    // Every programmed field is an item, then the fuse note.
    EXPECT_EQ(titles(explanation.irreversible),
        (std::vector<std::string>{"OTP SMPKH (primary key hash)", "OTP SMEK (primary encryption key)",
            "OTP Key revision", "OTP Key count", "OTP SWREV HSM runtime", "OTP SWREV SBL", "OTP SWREV secure app",
            "OTP SWREV SSU", "Fuse programming"}));
    ASSERT_EQ(explanation.images.size(), 1u);
    EXPECT_EQ(explanation.images[0].first, "certificate");
    // The digest covers the whole payload as given; the test with trailing bytes relies on this.
    EXPECT_EQ(explanation.images[0].second, imageSha256(payload));
}

// A dry run keeps the rows of a committing run but puts a "Dry run" row in front, empties the
// irreversible list and lowers the severity of the warnings. The fields that would have been
// irreversible items are named in that first row instead, in the same order.
TEST(KpExplanation, DryRunRehearsesAtCautionWithoutItems)
{
    const SecurityExplanation explanation = explained(kptest::singleKpPayload(), true);
    EXPECT_EQ(explanation.summary,
        "Rehearses key provisioning (dry run): the keywriter runs on the device and writes no keys to OTP.");
    EXPECT_TRUE(explanation.irreversible.empty());
    ASSERT_FALSE(explanation.does.empty());
    EXPECT_EQ(explanation.does[0].title, "Dry run");
    EXPECT_EQ(explanation.does[0].detail,
        "No field is written to OTP. A device whose active flash bank mode differs from the target's is switched to "
        "the target's mode all the same. The entries below describe a committing run of this certificate, which "
        "programs these fields into one-time fuses: SMPKH (primary key hash), SMEK (primary encryption key), Key "
        "revision, Key count, SWREV HSM runtime, SWREV SBL, SWREV secure app, SWREV SSU.");
    EXPECT_EQ(explanation.does[1].title, "Provisioning profile");
    // The same finding is irrecoverable on a committing run. Here it drops to caution, gains the
    // prefix "On a committing run: " and loses its closing "IRRECOVERABLE."
    ASSERT_EQ(explanation.warnings.size(), 1u);
    EXPECT_EQ(explanation.warnings[0].severity, SEVERITY_CAUTION);
    EXPECT_EQ(explanation.warnings[0].detail,
        "On a committing run: No backup key set is provisioned: if the SMPK private key is lost or compromised, the "
        "device cannot be re-keyed.");
}

// Runs one field through the action-flag combinations and checks three results together: the
// irreversible item, the start of the profile row and the field's own warning.
TEST(KpExplanation, ActionFlagsOfTheSmpkhField)
{
    struct Row
    {
        uint32_t flags;
        const char* profile; // the profile's first word, or null when the field is not programmed
        const char* warning; // the field's own warning detail, or null
        int severity;
    };
    // Each byte of the word is one switch, 5A for on and A5 for off: write protection, read
    // protection, override, program, from the top byte down. So 0xA55AA55A is read-protected and
    // programmed. 0x5A5AA5A5 asks for both protections but is not programmed, so it gives no
    // warning. 0x12345678 has neither value in its bytes: the field counts as not programmed, and
    // the flags are reported.
    const Row rows[] = {
        {0xA5A5A55A, "FLEXIBLE", nullptr, 0},
        {0x5A5AA55A, "RESTRICTED: 1 of 8",
            "RESTRICTED: write- and read-protected in OTP; this field can never be updated after provisioning.",
            SEVERITY_LOCKOUT},
        {0xA55AA55A, "RESTRICTED: 1 of 8",
            "RESTRICTED: read-protected in OTP; this field can never be updated after provisioning.", SEVERITY_LOCKOUT},
        {0x5AA5A55A, "RESTRICTED: 1 of 8",
            "RESTRICTED: write-protected in OTP; this field can never be updated after provisioning.", SEVERITY_LOCKOUT},
        {0x5A5AA5A5, nullptr, nullptr, 0},
        {0x12345678, nullptr, "Unrecognized action flags 0x12345678.", SEVERITY_CAUTION},
    };
    const Bytes original = kptest::extensionValue(kptest::singleKpPayload(), Oids::AESENC_SMPKH);
    // Parsed once from the unchanged payload. The rows borrow its encrypted data, IV, random
    // string and size, so the flags are the only thing that differs between variants.
    const auto smpkh = kptest::parsed(kptest::singleKpPayload());
    for (const Row& row : rows)
    {
        // The trace shows the flags in decimal: 0xA5A5A55A appears as 2779096410.
        SCOPED_TRACE(row.flags);
        // The encrypted-data record with other flags: re-encode its last INTEGER.
        Bytes value;
        // The order of these five values is the order in the extension's SEQUENCE. The size is
        // passed as size_t to select the encoder's INTEGER overload, and the flags go through
        // BigInt so that a set top bit does not make them negative.
        Botan::DER_Encoder(value).start_cons(Botan::SEQUENCE)
            .encode(smpkh->aesEncSmpkh->encryptedData, Botan::OCTET_STRING)
            .encode(smpkh->aesEncSmpkh->iv, Botan::OCTET_STRING)
            .encode(smpkh->aesEncSmpkh->randomString, Botan::OCTET_STRING)
            .encode(size_t{smpkh->aesEncSmpkh->sizeField})
            .encode(Botan::BigInt(row.flags))
            .end_cons();
        const Bytes payload = kptest::withExtension(kptest::singleKpPayload(), Oids::AESENC_SMPKH, value);
        // Fatal, because the rows that expect no warning could otherwise pass on a variant whose
        // flags never reached the parser.
        ASSERT_EQ(kptest::parsed(payload)->aesEncSmpkh->actionFlags, row.flags) << "the variant is not re-encoded";
        const SecurityExplanation explanation = explained(payload);
        // The irreversible list names the programmed fields, so the presence of the item stands
        // for the program switch.
        const bool programmedField = findingOf(explanation.irreversible, "OTP SMPKH (primary key hash)") != nullptr;
        EXPECT_EQ(programmedField, row.profile != nullptr);
        if (row.profile)
        {
            // rfind with position 0 can match at the very start only, which makes this a prefix
            // test. The table holds just the opening words, since the rest of the profile text is
            // covered elsewhere.
            EXPECT_EQ(detailOf(explanation.does, "Provisioning profile").rfind(row.profile, 0), 0u)
                << detailOf(explanation.does, "Provisioning profile");
        }
        const SecurityFinding* warning = findingOf(explanation.warnings, "SMPKH (primary key hash)");
        // Compares presence first, and fatally, so the detail and severity are read only when both
        // sides have a warning.
        ASSERT_EQ(warning != nullptr, row.warning != nullptr);
        if (warning)
        {
            EXPECT_EQ(warning->detail, row.warning);
            EXPECT_EQ(warning->severity, row.severity);
        }
    }
    EXPECT_FALSE(original.empty());
}

// Key count and key revision are read as runs of one bits from bit 0, not as plain numbers: 1
// stands for 1 and 3 (binary 11) stands for 2. Other values are shown as a non-standard encoding
// in hexadecimal.
TEST(KpExplanation, KeyCountAndRevisionEncodings)
{
    struct Row
    {
        const char* oid;
        Bytes value;
        const char* title;
        const char* row;
        const char* warning; // title of the warning the value adds, or null
    };
    // 0x07 is an unbroken run of three bits but still non-standard, as a count goes no further
    // than 2 here. An empty value is accepted and prints as a bare "0x". In the nine-byte row the
    // leading 9 falls outside the last eight bytes, leaving 1. For the revision, 2 is binary 10, a
    // run that does not start at bit 0.
    const Row rows[] = {
        {Oids::PLAIN_KEY_CNT, {0, 0, 0, 3}, "Key count",
            "2 (primary SMPK/SMEK plus backup BMPK/BMEK; a later key-revision update can switch to the backup set).",
            nullptr},
        {Oids::PLAIN_KEY_CNT, {0x07}, "Key count", "Non-standard encoding 0x07.", "Key count"},
        {Oids::PLAIN_KEY_CNT, {}, "Key count", "Non-standard encoding 0x.", "Key count"},
        // The last eight bytes count.
        {Oids::PLAIN_KEY_CNT, {9, 0, 0, 0, 0, 0, 0, 0, 1}, "Key count", "1 (single key set, SMPK/SMEK only).",
            "Single key set"},
        {Oids::PLAIN_KEY_REV, {0, 0, 0, 3}, "Key revision", "2 (backup key set BMPK/BMEK active).", "Key revocation"},
        {Oids::PLAIN_KEY_REV, {0, 0, 0, 2}, "Key revision", "Non-standard encoding 0x00000002.", nullptr},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.row);
        // 0xA5A5A55A means programmed and unprotected, so the rows add no protection warning and
        // the value alone decides the outcome.
        const SecurityExplanation explanation = explained(
            kptest::withExtension(kptest::singleKpPayload(), row.oid, kptest::plainValue(row.value, 0xA5A5A55A)));
        EXPECT_EQ(detailOf(explanation.does, row.title), row.row);
        // The table gives the title of an expected warning and nothing more; the exact texts are
        // compared below the loop.
        if (row.warning)
        {
            ASSERT_NE(findingOf(explanation.warnings, row.warning), nullptr);
        }
    }
    const SecurityExplanation odd = explained(kptest::withExtension(
        kptest::singleKpPayload(), Oids::PLAIN_KEY_CNT, kptest::plainValue({0x07}, 0xA5A5A55A)));
    // Exactly one warning: an unreadable count replaces the "Single key set" warning instead of
    // standing beside it.
    ASSERT_EQ(odd.warnings.size(), 1u);
    EXPECT_EQ(odd.warnings[0].detail, "Non-standard key count encoding 0x07.");
    EXPECT_EQ(odd.warnings[0].severity, SEVERITY_CAUTION);

    const SecurityExplanation revoked = explained(kptest::withExtension(
        kptest::singleKpPayload(), Oids::PLAIN_KEY_REV, kptest::plainValue({0, 0, 0, 3}, 0xA5A5A55A)));
    // Revision 3 decodes to 2, the backup set. The warning follows from the revision value alone,
    // as the count in this payload is still 1.
    EXPECT_EQ(detailOf(revoked.warnings, "Key revocation"),
        "Key revision activates the BACKUP key set: the primary SMPK is revoked and cannot be reinstated. "
        "IRRECOVERABLE.");
}

// A floor is the length of the run of one bits starting at bit 0, so each step burns one more fuse
// bit. The test covers the decoding, the label-specific wording and the extra warning for floors
// that also affect code provisioning.
TEST(KpExplanation, SoftwareRevisionFloors)
{
    struct Row
    {
        const char* oid;
        const char* label;
        Bytes value;
        const char* row;
        const char* warning; // null: no gating warning
    };
    // 0x07 is binary 111 and gives 3; 0x0F gives 4; eight bytes of FF give 64; all zeros give 0.
    // 0x05 is binary 101, and the gap makes it non-standard. Nine bytes of FF are refused as well,
    // unlike a nine-byte key count, where the extra leading byte is ignored. The gating warning
    // belongs to the SBL and HSM runtime floors and appears here from 2 upwards; the SSU floor of
    // 64 and the secure app floor of 2 add none.
    const Row rows[] = {
        {Oids::PLAIN_SWREV_SBL, "SWREV SBL", {0x07},
            "Anti-rollback floor 3: SBL and CPU1/CPU3 application certificates below revision 3 no longer "
            "authenticate.",
            "Anti-rollback floor 3 also gates the UART flash kernel that dared-cp adds for code provisioning. Every "
            "code-provisioning file for this device must set its revision to 3 or above with --swrv."},
        {Oids::PLAIN_SWREV_SBL, "SWREV SBL", {0x05}, "Non-standard encoding 0x05.", nullptr},
        {Oids::PLAIN_SWREV_SBL, "SWREV SBL", {0, 0, 0, 3},
            "Anti-rollback floor 2: SBL and CPU1/CPU3 application certificates below revision 2 no longer "
            "authenticate.",
            "Anti-rollback floor 2 also gates the UART flash kernel that dared-cp adds for code provisioning. Every "
            "code-provisioning file for this device must set its revision to 2 or above with --swrv."},
        {Oids::PLAIN_SWREV_SBL, "SWREV SBL", {0, 0, 0, 0},
            "Anti-rollback floor 0: SBL and CPU1/CPU3 application certificates below revision 0 no longer "
            "authenticate.",
            nullptr},
        {Oids::PLAIN_SWREV_SBL, "SWREV SBL", Bytes(9, 0xFF), "Non-standard encoding 0xFFFFFFFFFFFFFFFFFF.", nullptr},
        {Oids::PLAIN_SWREV_HSMRT, "SWREV HSM runtime", {0x0F},
            "Anti-rollback floor 4: HSM runtime and debug-unlock certificates below revision 4 no longer "
            "authenticate.",
            "Anti-rollback floor 4 also gates the HSM runtime that dared-cp adds for code provisioning. Every "
            "code-provisioning file for this device must set its revision to 4 or above with --hsmrt-swrv (--swrv "
            "for an HSM flash image)."},
        {Oids::PLAIN_SWREV_SSU, "SWREV SSU", Bytes(8, 0xFF),
            "Anti-rollback floor 64: security-configuration certificates below revision 64 no longer authenticate.",
            nullptr},
        {Oids::PLAIN_SWREV_SEC_APP, "SWREV secure app", {0x03},
            "Anti-rollback floor 2: TIFS-authenticated application certificates below revision 2 no longer "
            "authenticate.",
            nullptr},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.row);
        const SecurityExplanation explanation = explained(
            kptest::withExtension(kptest::singleKpPayload(), row.oid, kptest::plainValue(row.value, 0xA5A5A55A)));
        EXPECT_EQ(detailOf(explanation.does, row.label), row.row);
        const SecurityFinding* warning = findingOf(explanation.warnings, row.label);
        // The warning carries the same title as the row, so one label serves for both lookups. A
        // null in the table demands that the warning is absent.
        ASSERT_EQ(warning != nullptr, row.warning != nullptr);
        if (warning)
        {
            EXPECT_EQ(warning->detail, row.warning);
            EXPECT_EQ(warning->severity, SEVERITY_CAUTION);
        }
    }
    // A floor that is not programmed adds no row.
    const SecurityExplanation unprogrammed = explained(kptest::withExtension(
        kptest::singleKpPayload(), Oids::PLAIN_SWREV_SBL, kptest::plainValue({0x07}, 0xA5A5A5A5)));
    EXPECT_EQ(findingOf(unprogrammed.does, "SWREV SBL"), nullptr);
}

// Checks the two findings about the extended-OTP region: where the data goes, and what the protect
// masks lock. Protection is an ordinary row when no mask is set and a warning otherwise, so each
// table entry says which of the two lists must hold it.
TEST(KpExplanation, ExtendedOtpRowsAndMasks)
{
    struct Row
    {
        Bytes masks;
        uint32_t offset;
        uint32_t size;
        const char* place;
        const char* protection; // the row (FLEXIBLE) or the warning's detail
        int severity;           // -1: a row
    };
    // The sixteen mask bytes are two big-endian 64-bit numbers, the write mask first and the read
    // mask second. Byte 7 is thus the lowest byte of the write mask, and 0x03 there selects rows 0
    // and 1.
    Bytes writeRows(16, 0);
    writeRows[7] = 0x03;
    // Byte 6 holds bits 8 to 15, so 0x10 is bit 12. Together with 0x0B the write mask is 0x100B,
    // rows 0, 1, 3 and 12. Byte 15 ends the read mask, where 0x04 is row 2.
    Bytes both(16, 0);
    both[6] = 0x10; // bit 12
    both[7] = 0x0B; // bits 0, 1, 3
    both[15] = 0x04;
    // There are thirteen rows, 0 to 12, so bit 13 of the write mask is the first that selects
    // nothing. Byte 8 begins the read mask, and 0x80 there is its bit 63.
    Bytes highBits(16, 0);
    highBits[6] = 0x20; // bit 13
    highBits[8] = 0x80;
    // The same kind of masks written as text: 32 characters, each stored as one byte, where
    // sixteen binary bytes are expected. The explainer must recognise the text and still tell
    // which masks were meant.
    const std::string hexText = "0000000000000003000000000000000c";
    Bytes odd = writeRows;
    odd.push_back(0x00);
    // Rows come from offset / 128 and (offset + size - 1) / 128: 0 and 256 bits give rows 0 to 1,
    // while 130 and 1 bit stay in row 1. A size of 0 has no last bit, so no row is named. Fifteen
    // mask bytes count as no mask even when all are FF. For offset 0xFFFFFF80 and size 0x100 the
    // last bit is 4294967423, row 33554432; a 32-bit sum would have wrapped to row 0.
    const Row rows[] = {
        {writeRows, 0, 256, "Programmed at bit offset 0, 256 bits (row 0 to 1 of 13, 128 bits per row).",
            "RESTRICTED: row(s) 0-1 become permanently write-protected (write mask 0x0000000000000003, read mask "
            "0x0000000000000000).",
            SEVERITY_LOCKOUT},
        {both, 130, 1, "Programmed at bit offset 130, 1 bits (row 1 of 13, 128 bits per row).",
            "RESTRICTED: row(s) 0-1, 3, 12 become permanently write-protected; row(s) 2 become permanently "
            "read-protected (write mask 0x000000000000100b, read mask 0x0000000000000004).",
            SEVERITY_LOCKOUT},
        {highBits, 0, 0, "Programmed at bit offset 0, 0 bits.",
            "Protect masks (write 0x0000000000002000, read 0x8000000000000000) select no existing row (rows 0-12); "
            "they have no effect.",
            SEVERITY_CAUTION},
        {Bytes(hexText.begin(), hexText.end()), 128, 128,
            "Programmed at bit offset 128, 128 bits (row 1 of 13, 128 bits per row).",
            "The protect masks are encoded as hexadecimal text (\"0000000000000003000000000000000c\") instead of "
            "binary: the intended protection (write mask 0x0000000000000003, read mask 0x000000000000000c) does not "
            "take effect, and the keywriter may lock unintended rows or reject the field. Regenerate the certificate "
            "with correctly encoded masks before provisioning.",
            SEVERITY_LOCKOUT},
        {Bytes(16, 0), 0, 1664, "Programmed at bit offset 0, 1664 bits (row 0 to 12 of 13, 128 bits per row).",
            "FLEXIBLE: no write/read-protect mask set; remaining extended-OTP rows stay programmable.", -1},
        {Bytes(15, 0xFF), 0, 8, "Programmed at bit offset 0, 8 bits (row 0 of 13, 128 bits per row).",
            "FLEXIBLE: no write/read-protect mask set; remaining extended-OTP rows stay programmable.", -1},
        // Beyond sixteen bytes only the first sixteen count.
        {odd, 0, 8, "Programmed at bit offset 0, 8 bits (row 0 of 13, 128 bits per row).",
            "RESTRICTED: row(s) 0-1 become permanently write-protected (write mask 0x0000000000000003, read mask "
            "0x0000000000000000).",
            SEVERITY_LOCKOUT},
        // Crafted integers: the rows are those the values give, not a 32-bit wrap-around.
        {Bytes(16, 0), 0xFFFFFF80, 0x100,
            "Programmed at bit offset 4294967168, 256 bits (row 33554431 to 33554432 of 13, 128 bits per row).",
            "FLEXIBLE: no write/read-protect mask set; remaining extended-OTP rows stay programmable.", -1},
        {Bytes(16, 0), 0xFFFFFFFF, 0xFFFFFFFF,
            "Programmed at bit offset 4294967295, 4294967295 bits (row 33554431 to 67108863 of 13, 128 bits per "
            "row).",
            "FLEXIBLE: no write/read-protect mask set; remaining extended-OTP rows stay programmable.", -1},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.place);
        // The base payload has no extended-OTP extension, so this one is appended with the default
        // flags, programmed and unprotected.
        const SecurityExplanation explanation = explained(kptest::withExtension(kptest::singleKpPayload(),
            Oids::AESENC_USER_OTP, kptest::extendedOtpValue(row.masks, row.offset, row.size)));
        EXPECT_EQ(detailOf(explanation.does, "Extended OTP"), row.place);
        // Each branch also checks that the other list is free of the finding, so the protection is
        // not reported twice.
        if (row.severity < 0)
        {
            EXPECT_EQ(detailOf(explanation.does, "Extended OTP protection"), row.protection);
            EXPECT_EQ(findingOf(explanation.warnings, "Extended OTP protection"), nullptr);
            // The protection row follows the placement row.
            const auto names = titles(explanation.does);
            const auto at = std::find(names.begin(), names.end(), "Extended OTP");
            // Fatal, because the next line steps on from this iterator.
            ASSERT_NE(at, names.end());
            EXPECT_EQ(*(at + 1), "Extended OTP protection");
        }
        else
        {
            const SecurityFinding* warning = findingOf(explanation.warnings, "Extended OTP protection");
            ASSERT_NE(warning, nullptr);
            EXPECT_EQ(warning->detail, row.protection);
            EXPECT_EQ(warning->severity, row.severity);
            EXPECT_EQ(findingOf(explanation.does, "Extended OTP protection"), nullptr);
        }
    }
    // Not programmed: nothing about the region.
    const SecurityExplanation quiet = explained(kptest::withExtension(kptest::singleKpPayload(), Oids::AESENC_USER_OTP,
        kptest::extendedOtpValue(writeRows, 0, 8, 0xA5A5A5A5)));
    EXPECT_EQ(findingOf(quiet.does, "Extended OTP"), nullptr);
    EXPECT_EQ(findingOf(quiet.warnings, "Extended OTP protection"), nullptr);
}

// Puts the optional rows into one explanation: the dry run, the extended-OTP pair and the MSV. The
// other tests see parts of the list, so this is the one that fixes where the optional rows stand
// among the rest.
TEST(KpExplanation, RowOrderWithEveryRow)
{
    Bytes payload = kptest::withExtension(kptest::singleKpPayload(), Oids::AESENC_USER_OTP,
        kptest::extendedOtpValue(Bytes(16, 0), 0, 8));
    // Builds on the previous variant, so the payload ends up with both added extensions.
    payload = kptest::withExtension(payload, Oids::PLAIN_MSV, kptest::plainValue({0x12, 0xAB}, 0xA5A5A55A));
    const SecurityExplanation explanation = explained(payload, true);
    EXPECT_EQ(titles(explanation.does),
        (std::vector<std::string>{"Dry run", "Provisioning profile", "Root of trust (SMPK)", "Certificate chain",
            "Key count", "Key revision", "Extended OTP", "Extended OTP protection", "SWREV SBL", "SWREV HSM runtime",
            "SWREV secure app", "SWREV SSU", "MSV", "Keywriter minimum version", "Key material"}));
    EXPECT_EQ(detailOf(explanation.does, "MSV"), "Manufacturer specific value 0x12AB.");
}

// Combines findings of three severities and checks that sorting by severity keeps a fixed order
// among equals.
TEST(KpExplanation, WarningsMostSevereFirstInTheirOrder)
{
    Bytes payload = kptest::withExtension(kptest::singleKpPayload(), Oids::PLAIN_SWREV_SBL,
        kptest::plainValue({0x03}, 0xA5A5A55A));
    // One extension causes two findings. The value 3 activates the backup set and gives "Key
    // revocation"; the flags 0x5A5AA55A protect the field both ways and give "Key revision" as a
    // lockout.
    payload = kptest::withExtension(payload, Oids::PLAIN_KEY_REV, kptest::plainValue({0, 0, 0, 3}, 0x5A5AA55A));
    payload = kptest::withExtension(payload, Oids::PLAIN_MSV, kptest::plainValue({1}, 0x12345678));
    const SecurityExplanation explanation = explained(payload);
    // Two irrecoverable findings, one lockout, then two cautions. The MSV comes before the SBL
    // floor although its row comes after it, so the order among equals is not that of the
    // explanatory rows.
    EXPECT_EQ(titles(explanation.warnings), (std::vector<std::string>{"Single key set", "Key revocation",
                                                "Key revision", "MSV", "SWREV SBL"}));
    // Lockout and irrecoverable findings count as severe: 2 + 1 = 3. The two cautions do not.
    EXPECT_EQ(severeFindingCount(explanation), 3);
    // Still 8 programmed fields: the last byte of the MSV's flags is 0x78, not 5A, so that field
    // is not counted.
    EXPECT_EQ(detailOf(explanation.does, "Provisioning profile"),
        "RESTRICTED: 1 of 8 programmed fields are protected against later updates (see warnings).");
}

// With two key sets the payload is two certificates back to back, and the fingerprints must not be
// swapped. Each part is therefore fingerprinted on its own and compared with the row that names
// its key.
TEST(KpExplanation, DualPayloadNamesTheBackupKey)
{
    const Bytes& payload = kptest::dualKpPayload();
    const kptest::KpPayload parts = kptest::splitPayload(payload);
    // Fatal, because an empty secondary would leave nothing to fingerprint or to damage below.
    ASSERT_FALSE(parts.secondary.empty());
    const SecurityExplanation explanation = explained(payload);
    EXPECT_EQ(detailOf(explanation.does, "Backup key (BMPK)"),
        "\n    SHA-1 fingerprint: " + kptest::opensslKeyFingerprint(parts.secondary, "sha1") +
            "\n    SHA-512 fingerprint: " + kptest::opensslKeyFingerprint(parts.secondary, "sha512"));
    EXPECT_EQ(detailOf(explanation.does, "Root of trust (SMPK)"),
        "verify against your key inventory\n    SHA-1 fingerprint: " +
            kptest::opensslKeyFingerprint(parts.primary, "sha1") +
            "\n    SHA-512 fingerprint: " + kptest::opensslKeyFingerprint(parts.primary, "sha512"));
    EXPECT_EQ(detailOf(explanation.does, "Certificate chain"),
        "Dual: BMPK-signed secondary certificate followed by the SMPK-signed primary certificate.");
    EXPECT_EQ(detailOf(explanation.does, "Key count"),
        "2 (primary SMPK/SMEK plus backup BMPK/BMEK; a later key-revision update can switch to the backup set).");
    EXPECT_EQ(detailOf(explanation.does, "Key material"),
        "SMPKH, SMEK, BMPKH and BMEK present (AES-encrypted for the device; not host-reviewable -- the keywriter "
        "validates the values on-chip).");
    // A count of 2 removes the "Single key set" warning, and nothing else in this payload calls
    // for one.
    EXPECT_TRUE(explanation.warnings.empty());

    // A secondary whose inside is broken keeps the dual chain but loses its row.
    Bytes broken = parts.secondary;
    // The first eight bytes stay, among them the outer tag and length. The secondary can still be
    // stepped over to reach the primary, but its contents no longer parse.
    for (size_t i = 8; i < broken.size(); ++i)
        broken[i] = 0xEE;
    const SecurityExplanation half = explained(concatenated(broken, parts.primary));
    EXPECT_EQ(findingOf(half.does, "Backup key (BMPK)"), nullptr);
    EXPECT_EQ(detailOf(half.does, "Certificate chain"),
        "Dual: BMPK-signed secondary certificate followed by the SMPK-signed primary certificate.");
    // The primary's fingerprints must be unchanged, which shows that the damaged secondary neither
    // shifts nor replaces the certificate being explained.
    EXPECT_EQ(detailOf(half.does, "Root of trust (SMPK)"), detailOf(explanation.does, "Root of trust (SMPK)"));
}

// Bytes after the certificate that do not form another one must not alter the explanation or turn
// the chain into a dual one. They do belong to the file, so its digest changes.
TEST(KpExplanation, TrailingBytesChangeOnlyTheDigest)
{
    const Bytes& payload = kptest::singleKpPayload();
    const SecurityExplanation plain = explained(payload);
    // The tails are short junk, a long run of FF, and a complete element with the tag 0x31:
    // well-formed DER, but a SET and not the SEQUENCE a certificate starts with.
    for (const Bytes& tail : {Bytes{0x00, 0x01, 0x02}, Bytes(300, 0xFF), Bytes{0x31, 0x05, 1, 2, 3, 4, 5}})
    {
        const Bytes longer = concatenated(payload, tail);
        SecurityExplanation explanation = explained(longer);
        EXPECT_EQ(detailOf(explanation.does, "Certificate chain"), "Single primary certificate (SMPK-signed).");
        EXPECT_EQ(explanation.images[0].second, imageSha256(longer));
        // The digests are known to differ, so the plain ones are copied in before the two texts
        // are compared as a whole.
        explanation.images = plain.images;
        EXPECT_EQ(explanationToText(explanation), explanationToText(plain));
    }
}

// A refusal has three possible texts, one for each stage: finding a certificate, parsing it, and
// finding the key-provisioning extensions in it. In each case the output argument must stay as the
// caller left it.
TEST(KpExplanation, RefusedPayloadsLeaveTheExplanationAlone)
{
    const Bytes& payload = kptest::singleKpPayload();
    Bytes notCertificate = payload;
    notCertificate[4] ^= 0x01;
    notCertificate[5] ^= 0xFF;
    struct Row
    {
        Bytes payload;
        const char* error;
    };
    // The second entry is a valid OCTET STRING, so the tag is wrong. The third announces nine
    // length bytes, more than a 64-bit size can hold. The fourth is a complete SEQUENCE with a
    // single INTEGER inside: it is found but does not parse. The last two are sound certificates
    // that lack one required extension each.
    const Row rows[] = {
        {{}, "No certificate found in the key provisioning payload."},
        {{0x04, 0x02, 0x01, 0x02}, "No certificate found in the key provisioning payload."},
        {{0x30, 0x89, 1, 2, 3, 4, 5, 6, 7, 8, 9}, "No certificate found in the key provisioning payload."},
        {{0x30, 0x03, 0x02, 0x01, 0x00}, "Unable to parse the key provisioning certificate."},
        {kptest::withoutExtension(payload, Oids::PLAIN_KEY_CNT), "The certificate carries no key provisioning extensions."},
        {kptest::withoutExtension(payload, Oids::AESENC_SMPKH), "The certificate carries no key provisioning extensions."},
    };
    for (const Row& row : rows)
    {
        SecurityExplanation explanation;
        // A marker that differs from a fresh explanation, so clearing or partly filling the object
        // before the refusal would be noticed.
        explanation.summary = "kept";
        std::string error;
        EXPECT_FALSE(explainKpCertificate(row.payload, false, explanation, error));
        EXPECT_EQ(error, row.error);
        EXPECT_EQ(explanation.summary, "kept");
        EXPECT_TRUE(explanation.does.empty() && explanation.warnings.empty() && explanation.images.empty());
    }
}

// Tests the two small decoding helpers directly, including flag combinations and masks that the
// payload tests do not build.
TEST(KpExplanation, FlagsAndRowLists)
{
    struct FlagRow
    {
        uint32_t flags;
        bool writeProtect, readProtect, override, program, recognised;
    };
    // 0x5AA55AA5 switches on alternate bytes and so tells the four positions apart: write
    // protection and override are on, read protection and program are off. In 0x5A5A5A00 the first
    // three bytes still decode, but one byte that is neither 5A nor A5 makes the whole word
    // unrecognised.
    for (const FlagRow& row : {FlagRow{0xA5A5A55A, false, false, false, true, true},
             FlagRow{0x5A5A5A5A, true, true, true, true, true}, FlagRow{0xA5A5A5A5, false, false, false, false, true},
             FlagRow{0x5AA55AA5, true, false, true, false, true}, FlagRow{0x12345678, false, false, false, false, false},
             FlagRow{0x5A5A5A00, true, true, true, false, false}})
    {
        const KpActionFlags flags = decodeActionFlags(row.flags);
        EXPECT_EQ(flags.writeProtect, row.writeProtect) << std::hex << row.flags;
        EXPECT_EQ(flags.readProtect, row.readProtect) << std::hex << row.flags;
        EXPECT_EQ(flags.override, row.override) << std::hex << row.flags;
        EXPECT_EQ(flags.program, row.program) << std::hex << row.flags;
        EXPECT_EQ(flags.recognised, row.recognised) << std::hex << row.flags;
    }
    // Neighbouring rows are joined into a range: 0x0B is binary 1011, rows 0, 1 and 3, hence "0-1,
    // 3". Bits above 12 are dropped, so 0x2000 gives an empty text and a mask of all ones stops at
    // row 12.
    const std::pair<uint64_t, const char*> lists[] = {{0x0B, "0-1, 3"}, {0x1FFF, "0-12"}, {0, ""}, {0x2000, ""},
        {0x1555, "0, 2, 4, 6, 8, 10, 12"}, {0x1803, "0-1, 11-12"}, {~uint64_t{0}, "0-12"}, {0x1000, "12"}};
    for (const auto& [mask, text] : lists)
        EXPECT_EQ(formatOtpRowList(mask), text) << std::hex << mask;
}

// Compares the complete report, so a change of wording, indentation, blank lines or section order
// shows up here. Warnings come first, then the irreversible items, then the explanatory rows.
TEST(KpExplanationReport, TextReportIsByteExact)
{
    const Bytes& payload = kptest::singleKpPayload();
    const std::string sha1 = kptest::opensslKeyFingerprint(payload, "sha1");
    const std::string sha512 = kptest::opensslKeyFingerprint(payload, "sha512");
    // The fingerprint lines are inserted because they depend on the test key. Their line breaks
    // and indentation are part of the finding's detail and not added by the report.
    const std::string rows =
        "\n\nWhat it does:"
        "\n  - Provisioning profile: FLEXIBLE: no OTP field is write- or read-protected; later updates (key revision "
        "switch, SWREV increments, extended-OTP writes) remain possible."
        "\n  - Root of trust (SMPK): verify against your key inventory\n    SHA-1 fingerprint: " + sha1 +
        "\n    SHA-512 fingerprint: " + sha512 +
        "\n  - Certificate chain: Single primary certificate (SMPK-signed)."
        "\n  - Key count: 1 (single key set, SMPK/SMEK only)."
        "\n  - Key revision: 1 (primary key set SMPK/SMEK active)."
        "\n  - SWREV SBL: Anti-rollback floor 1: SBL and CPU1/CPU3 application certificates below revision 1 no "
        "longer authenticate."
        "\n  - SWREV HSM runtime: Anti-rollback floor 1: HSM runtime and debug-unlock certificates below revision 1 "
        "no longer authenticate."
        "\n  - SWREV secure app: Anti-rollback floor 1: TIFS-authenticated application certificates below revision 1 "
        "no longer authenticate."
        "\n  - SWREV SSU: Anti-rollback floor 1: security-configuration certificates below revision 1 no longer "
        "authenticate."
        "\n  - Keywriter minimum version: 0x00000200."
        "\n  - Key material: SMPKH and SMEK present (AES-encrypted for the device; not host-reviewable -- the "
        "keywriter validates the values on-chip).";
    EXPECT_EQ(kpExplanationText(explained(payload), false),
        "CONSEQUENCES OF PROGRAMMING this key provisioning certificate:\n"
        "Programs the customer key set and OTP security policy into device fuses (one-time)."
        "\n\nWARNINGS (most severe first):"
        "\n  [IRRECOVERABLE] Single key set -- No backup key set is provisioned: if the SMPK private key is lost or "
        "compromised, the device cannot be re-keyed. IRRECOVERABLE."
        "\n\nIRREVERSIBLE once flashed:"
        "\n  - OTP SMPKH (primary key hash): Programmed into one-time fuses."
        "\n  - OTP SMEK (primary encryption key): Programmed into one-time fuses."
        "\n  - OTP Key revision: Programmed into one-time fuses."
        "\n  - OTP Key count: Programmed into one-time fuses."
        "\n  - OTP SWREV HSM runtime: Programmed into one-time fuses."
        "\n  - OTP SWREV SBL: Programmed into one-time fuses."
        "\n  - OTP SWREV secure app: Programmed into one-time fuses."
        "\n  - OTP SWREV SSU: Programmed into one-time fuses."
        "\n  - Fuse programming: Every field above is burned into eFuses; there is no erase or rewrite path." +
            rows);

    const std::string dry = kpExplanationText(explained(payload, true), true);
    // A dry run is compared in pieces: its heading, the lowered severity and the text that stands
    // in for the empty irreversible section. The rows it shares with a committing run are covered
    // above.
    EXPECT_EQ(dry.rfind("CONSEQUENCES OF A DRY RUN of this key provisioning certificate:\nRehearses key provisioning "
                        "(dry run)",
                  0),
        0u)
        << dry;
    EXPECT_NE(dry.find("\n\nWARNINGS (most severe first):\n  [CAUTION] Single key set -- On a committing run: No "
                       "backup key set"),
        std::string::npos);
    EXPECT_NE(dry.find("\n\nNo irreversible items.\n\nWhat it does:\n  - Dry run: No field"), std::string::npos) << dry;

    // Two key sets and no protection: no warnings at all.
    const std::string dual = kpExplanationText(explained(kptest::dualKpPayload()), false);
    // An empty warning list is stated in words, and the next section follows directly after it.
    EXPECT_NE(dual.find("\n\nNo warnings.\n\nIRREVERSIBLE once flashed:"), std::string::npos) << dual;
}

// Consumers may depend on the key order, so the test fixes it for both forms of the document: the
// full one after success and the short one after a refusal.
TEST(KpExplanationReport, JsonKeyOrderOnSuccessAndFailure)
{
    SecurityExplanation explanation = explained(kptest::singleKpPayload());
    explanation.tool = "tvx-cli 2.5.1-1";
    rapidjson::Document document = kpExplanationDocument(true, explanation, "", false);
    EXPECT_EQ(keysOf(document),
        (std::vector<std::string>{"report", "report_version", "tool", "images", "summary", "does", "irreversible",
            "warnings", "generation_refused", "validation_errors", "ok", "kp_present", "dry_run",
            "severe_findings"}));
    EXPECT_STREQ(document["report"].GetString(), "tvx-kp-explain");
    EXPECT_EQ(document["severe_findings"].GetInt(), 1);
    EXPECT_STREQ(document["warnings"][0]["severity"].GetString(), "IRRECOVERABLE");
    EXPECT_EQ(compact(document["images"]), "{\"certificate\":\"" + imageSha256(kptest::singleKpPayload()) + "\"}");

    // The target is written only when it is set, since the first key list above has none. It takes
    // index 3, after the tool and before the images.
    explanation.target = "29H85X-CPU1-JTAG";
    document = kpExplanationDocument(true, explanation, "", false);
    EXPECT_STREQ(document["target"].GetString(), "29H85X-CPU1-JTAG");
    EXPECT_EQ(keysOf(document)[3], "target");

    SecurityExplanation dry = explained(kptest::singleKpPayload(), true);
    document = kpExplanationDocument(true, dry, "", true);
    // The dry run still lists its warning, but as a caution, so it no longer adds to the count of
    // severe findings.
    EXPECT_EQ(document["severe_findings"].GetInt(), 0);
    EXPECT_TRUE(document["dry_run"].GetBool());
    EXPECT_STREQ(document["warnings"][0]["severity"].GetString(), "CAUTION");

    for (const bool dryRun : {false, true})
        EXPECT_EQ(compact(kpExplanationDocument(false, SecurityExplanation{}, "No certificate \"found\".", dryRun)),
            std::string("{\"summary\":\"No certificate \\\"found\\\".\",\"report\":\"tvx-kp-explain\",\"ok\":false,"
                        "\"kp_present\":false,\"dry_run\":") +
                (dryRun ? "true" : "false") + ",\"severe_findings\":0}");
}

// Payloads mutated every way a damaged or crafted file can be: nothing crashes or reads past the data (the
// sanitizers watch), and each one is explained or refused with one of the three texts.
TEST(KpExplanation, MutatedPayloadsAreExplainedOrRefused)
{
    const Bytes& payload = kptest::dualKpPayload();
    std::vector<Bytes> variants;
    // One changed byte per variant, 31 apart. The pattern moves with the offset, 0x5A at 0 and
    // 0x79 at 31, so different bits are flipped along the way.
    for (size_t at = 0; at < payload.size(); at += 31)
    {
        Bytes flipped = payload;
        flipped[at] ^= static_cast<uint8_t>(0x5A + at);
        variants.push_back(std::move(flipped));
    }
    // Cuts the payload at 0, 97, 194 bytes and so on, which includes the empty file and cuts
    // inside either certificate.
    for (size_t length = 0; length < payload.size(); length += 97)
        variants.emplace_back(payload.begin(), payload.begin() + static_cast<long>(length));
    // Length bytes set to all ones wherever a long-form length begins.
    for (size_t at = 0; at + 4 < payload.size(); ++at)
        if (payload[at + 1] == 0x82)
        {
            Bytes ones = payload;
            ones[at + 2] = ones[at + 3] = 0xFF;
            variants.push_back(std::move(ones));
        }
    // A length of 2^64 - 1: adding the header size to it would wrap around in 64 bits and make the
    // end appear to lie before the start.
    Bytes eightOnes = {0x30, 0x88};
    eightOnes.insert(eightOnes.end(), 8, 0xFF);
    variants.push_back(eightOnes);
    // 4096 mask bytes that are all the hexadecimal digit f, together with the largest offset and
    // size, push the mask and row handling at the same time.
    variants.push_back(kptest::withExtension(kptest::singleKpPayload(), Oids::AESENC_USER_OTP,
        kptest::extendedOtpValue(Bytes(4096, 'f'), 0xFFFFFFFF, 0xFFFFFFFF)));
    // An empty SEQUENCE and a NULL in place of a plain field: both are valid DER, but they hold
    // neither a value nor flags.
    variants.push_back(kptest::withExtension(kptest::singleKpPayload(), Oids::PLAIN_KEY_CNT, Bytes{0x30, 0x00}));
    variants.push_back(kptest::withExtension(kptest::singleKpPayload(), Oids::PLAIN_SWREV_SBL, Bytes{0x05, 0x00}));

    for (const Bytes& variant : variants)
    {
        SecurityExplanation explanation;
        std::string error;
        // Either result is acceptable, as some flips land where nothing is checked, for example in
        // the signature. What matters is that the call returns and keeps to its known texts.
        const bool ok = explainKpCertificate(variant, false, explanation, error);
        if (ok)
        {
            // An accepted variant must also get through both report writers, since odd values kept
            // in the explanation are formatted there.
            EXPECT_FALSE(kpExplanationText(explanation, false).empty());
            // Position 1 is right behind the opening brace, so "report" must be the first key of a
            // successful document.
            EXPECT_EQ(compact(kpExplanationDocument(true, explanation, error, false)).find("\"report\":\"tvx-kp-explain\""), 1u);
        }
        else
            EXPECT_TRUE(error == "No certificate found in the key provisioning payload." ||
                        error == "Unable to parse the key provisioning certificate." ||
                        error == "The certificate carries no key provisioning extensions.")
                << error;
    }
}

} // namespace
