/*
 * Describes a key-provisioning payload as rows, irreversible items and graded warnings.
 * explainKpCertificate separates an optional secondary certificate from the main one, parses both
 * and refuses a main certificate without key count or SMPKH. The explain helpers then append to
 * one local result through a shared KpExplanationBuilder, so their call order is the order of the
 * entries. makeDryRun rewrites what they added and therefore runs after them. The caller's
 * explanation is assigned at the very end, on success.
 */
#include "torvex/cli/kpcert/KpExplanation.h"

#include "security/TiCertificateParser.h"
#include "security/seccfg/SecurityExplanationReport.h"
#include "torvex/cli/kpcert/KpExplanationFields.h"

#include <exception>
#include <memory>
#include <optional>

namespace cli {

namespace {

using Bytes = std::vector<uint8_t>;

// The same two bytes that flagByte writes in KpCertificateFormat.cpp; the two places must change
// together.
constexpr uint8_t kFlagSet = 0x5A;
constexpr uint8_t kFlagClear = 0xA5;

// One of the fourteen fields the keywriter programs: its label, and its flags when it is present.
struct KpField
{
    const char* label;
    // The raw number, not yet decoded; empty when the certificate lacks the field.
    std::optional<uint32_t> flags;
};

// A template because the fields have different record types; a record needs no more than an
// actionFlags member.
template <typename Record> std::optional<uint32_t> flagsOf(const std::optional<Record>& record)
{
    if (!record)
        return std::nullopt;
    return record->actionFlags;
}

// The order here is the order of the OTP items and of the field list in the dry-run text.
std::vector<KpField> fieldList(const TiCertificateParser& certificate)
{
    return {
        {"SMPKH (primary key hash)", flagsOf(certificate.aesEncSmpkh)},
        {"SMEK (primary encryption key)", flagsOf(certificate.aesEncSmek)},
        {"MPK options", flagsOf(certificate.mpkOptions)},
        {"BMPKH (backup key hash)", flagsOf(certificate.aesEncBmpkh)},
        {"BMEK (backup encryption key)", flagsOf(certificate.aesEncBmek)},
        {"MEK options", flagsOf(certificate.mekOptions)},
        {"Extended OTP", flagsOf(certificate.extendedOtp)},
        {"Key revision", flagsOf(certificate.keyRevision)},
        {"MSV", flagsOf(certificate.msv)},
        {"Key count", flagsOf(certificate.keyCount)},
        {"SWREV HSM runtime", flagsOf(certificate.swrevHsmRuntime)},
        {"SWREV SBL", flagsOf(certificate.swrevSbl)},
        {"SWREV secure app", flagsOf(certificate.swrevSecureApp)},
        {"SWREV SSU", flagsOf(certificate.swrevSsu)},
    };
}

// A parser that failed, also by throwing, answers false.
bool parsed(TiCertificateParser& parser)
{
    try
    {
        return parser.parse();
    }
    catch (const std::exception&)
    {
        return false;
    }
}

// Also overwrites `sha512`, which callers test for empty to decide whether the text is worth
// showing. The text starts with a line break so that it can follow a sentence.
std::string fingerprintLines(const TiCertificateParser& certificate, std::string& sha512)
{
    sha512 = certificate.getPublicKeyHash("SHA-512");
    return "\n    SHA-1 fingerprint: " + certificate.getPublicKeyHash("SHA-1") + "\n    SHA-512 fingerprint: " + sha512;
}

// Items and warnings of the programmed fields; answers the labels programmed and how many are protected.
void explainFieldFlags(const TiCertificateParser& certificate, KpExplanationBuilder& out,
    std::vector<std::string>& programmed, size_t& restricted)
{
    for (const KpField& field : fieldList(certificate))
    {
        if (!field.flags)
            continue;
        const KpActionFlags flags = decodeActionFlags(*field.flags);
        // Checked before the program flag: 0x0000005A has a set program byte but three unknown
        // ones, so it gets a warning and is not counted as programmed.
        if (!flags.recognised)
        {
            out.warn(field.label, "Unrecognized action flags 0x" + hexNumber(*field.flags, 8) + ".", SEVERITY_CAUTION);
            continue;
        }
        // Protection flags on a field that is not programmed are passed over.
        if (!flags.program)
            continue;
        programmed.emplace_back(field.label);
        out.item(std::string("OTP ") + field.label, "Programmed into one-time fuses.");
        if (!flags.writeProtect && !flags.readProtect)
            continue;
        // Counted once even with both protections, so the total cannot exceed the number of
        // programmed fields. The profile line's "n of m" relies on that.
        ++restricted;
        // At least one protection is set at this point, so the last branch means read protection
        // alone.
        const char* protection = flags.writeProtect && flags.readProtect ? "write- and read-protected"
                                 : flags.writeProtect                    ? "write-protected"
                                                                         : "read-protected";
        out.warn(field.label,
            std::string("RESTRICTED: ") + protection +
                " in OTP; this field can never be updated after provisioning.",
            SEVERITY_LOCKOUT);
    }
}

// Needs keyCount to be present, as it is dereferenced unchecked; explainKpCertificate returns an
// error earlier when it is missing.
void explainKeySets(const TiCertificateParser& certificate, KpExplanationBuilder& out)
{
    const Bytes& count = certificate.keyCount->value;
    // Counts are written as that many low bits set: 1 stands for one key set, and 3 (binary 11)
    // for two. Leading zero bytes make no difference, so 00 00 00 03 reads as 3.
    const std::optional<uint64_t> countValue = trailingBigEndian(count);
    // An empty optional compares unequal to a number, so an empty value ends up in the
    // non-standard branch.
    if (countValue == 1u)
    {
        out.row("Key count", "1 (single key set, SMPK/SMEK only).");
        out.warn("Single key set",
            "No backup key set is provisioned: if the SMPK private key is lost or compromised, the device cannot "
            "be re-keyed" + out.irrecoverableSuffix(),
            SEVERITY_IRRECOVERABLE);
    }
    else if (countValue == 3u)
        out.row("Key count", "2 (primary SMPK/SMEK plus backup BMPK/BMEK; a later key-revision update can switch to "
                             "the backup set).");
    else
    {
        out.row("Key count", "Non-standard encoding " + bytesInHex(count) + ".");
        out.warn("Key count", "Non-standard key count encoding " + bytesInHex(count) + ".", SEVERITY_CAUTION);
    }

    if (!certificate.keyRevision)
        return;
    const Bytes& revision = certificate.keyRevision->value;
    // Uses the same low-bits encoding as the key count: 3 means revision 2.
    const std::optional<uint64_t> revisionValue = trailingBigEndian(revision);
    if (revisionValue == 1u)
        out.row("Key revision", "1 (primary key set SMPK/SMEK active).");
    else if (revisionValue == 3u)
    {
        out.row("Key revision", "2 (backup key set BMPK/BMEK active).");
        out.warn("Key revocation",
            "Key revision activates the BACKUP key set: the primary SMPK is revoked and cannot be "
            "reinstated" + out.irrecoverableSuffix(),
            SEVERITY_IRRECOVERABLE);
    }
    else
        out.row("Key revision", "Non-standard encoding " + bytesInHex(revision) + ".");
}

// An absent field answers false before its flags are read.
bool programs(const std::optional<TiCertificateParser::PlainValue>& field)
{
    return field && decodeActionFlags(field->actionFlags).program;
}

void explainOtherValues(const TiCertificateParser& certificate, KpExplanationBuilder& out)
{
    if (programs(certificate.msv))
        out.row("MSV", "Manufacturer specific value " + bytesInHex(certificate.msv->value) + ".");
    // Shown whenever present: this value has no action flags to test, as keywriterMinVersionValue
    // shows.
    if (certificate.keywriterMinVersion)
        out.row("Keywriter minimum version", bytesInHex(certificate.keywriterMinVersion->value) + ".");
    const bool backupKeys =
        certificate.aesEncBmpkh && decodeActionFlags(certificate.aesEncBmpkh->actionFlags).program;
    out.row("Key material", std::string(backupKeys ? "SMPKH, SMEK, BMPKH and BMEK present" : "SMPKH and SMEK present") +
                                " (AES-encrypted for the device; not host-reviewable -- the keywriter validates the "
                                "values on-chip).");
}

// Runs on a finished explanation. `programmed` was collected separately, so the fields can still
// be named after the irreversible items are cleared.
void makeDryRun(const std::vector<std::string>& programmed, SecurityExplanation& explanation)
{
    explanation.summary =
        "Rehearses key provisioning (dry run): the keywriter runs on the device and writes no keys to OTP.";
    explanation.irreversible.clear();
    // Left without a full stop, since the field list may follow; the stop is added when the
    // finding is inserted.
    std::string detail = "No field is written to OTP. A device whose active flash bank mode differs from the "
                         "target's is switched to the target's mode all the same. The entries below describe a "
                         "committing run of this certificate";
    if (!programmed.empty())
    {
        detail += ", which programs these fields into one-time fuses: ";
        for (size_t i = 0; i < programmed.size(); ++i)
            detail += (i == 0 ? "" : ", ") + programmed[i];
    }
    // Placed in front of the provisioning profile, which was itself inserted at the start.
    explanation.does.insert(explanation.does.begin(), SecurityFinding{"Dry run", detail + ".", SEVERITY_INFO});
    for (SecurityFinding& warning : explanation.warnings)
    {
        // Lockout and irrecoverable warnings come down to caution, because nothing is burned in
        // this run; lower grades keep their value.
        if (warning.severity > SEVERITY_CAUTION)
            warning.severity = SEVERITY_CAUTION;
        warning.detail = "On a committing run: " + warning.detail;
    }
}

} // namespace

// The reverse of actionFlagsValue: 0xA5A5A55A decodes to program alone, recognised. A byte with
// neither known value reads as clear, so callers need `recognised` to tell a clear flag from a
// damaged one.
KpActionFlags decodeActionFlags(uint32_t flags)
{
    const auto byteAt = [flags](int shift) { return static_cast<uint8_t>(flags >> shift); };
    KpActionFlags decoded;
    decoded.writeProtect = byteAt(24) == kFlagSet;
    decoded.readProtect = byteAt(16) == kFlagSet;
    decoded.override = byteAt(8) == kFlagSet;
    decoded.program = byteAt(0) == kFlagSet;
    // One unknown byte turns this false for good: 0x5AA5005A still decodes as write-protected and
    // programmed, but not as recognised.
    decoded.recognised = true;
    for (int shift = 0; shift < 32; shift += 8)
        decoded.recognised = decoded.recognised && (byteAt(shift) == kFlagSet || byteAt(shift) == kFlagClear);
    return decoded;
}

bool explainKpCertificate(const std::vector<uint8_t>& payload, bool dryRun, SecurityExplanation& explanation,
    std::string& error)
{
    uint64_t firstLength = 0;
    if (!TiCertificateParser::isCertificate(payload, &firstLength))
    {
        error = "No certificate found in the key provisioning payload.";
        return false;
    }
    // A secondary (Backup-key-signed) certificate comes first when another certificate follows it.
    bool dual = false;
    std::unique_ptr<TiCertificateParser> secondary;
    Bytes mainBytes;
    // Bytes left over after the first certificate matter when they form a certificate themselves.
    // Otherwise the payload counts as single and goes to the parser whole.
    if (firstLength < payload.size())
    {
        Bytes rest(payload.begin() + static_cast<std::ptrdiff_t>(firstLength), payload.end());
        if (TiCertificateParser::isCertificate(rest))
        {
            dual = true;
            secondary = std::make_unique<TiCertificateParser>(
                Bytes(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(firstLength)));
            // An unreadable secondary costs no more than its fingerprint row: `dual` stays true,
            // so the second certificate is still the main one and the chain row still says dual.
            if (!parsed(*secondary))
                secondary.reset();
            mainBytes = std::move(rest);
        }
    }
    TiCertificateParser certificate(dual ? mainBytes : payload);
    if (!parsed(certificate))
    {
        error = "Unable to parse the key provisioning certificate.";
        return false;
    }
    // explainKeySets depends on this check for keyCount.
    if (!certificate.keyCount || !certificate.aesEncSmpkh)
    {
        error = "The certificate carries no key provisioning extensions.";
        return false;
    }

    // Built apart from the caller's object, so an exception in a helper leaves `explanation` as it
    // was.
    SecurityExplanation result;
    KpExplanationBuilder out(result, dryRun);
    result.summary = "Programs the customer key set and OTP security policy into device fuses (one-time).";
    // The hash covers the whole payload, including a secondary certificate.
    result.images.emplace_back("certificate", imageSha256(payload));
    std::string sha512;
    const std::string primaryLines = fingerprintLines(certificate, sha512);
    if (!sha512.empty())
        out.row("Root of trust (SMPK)", "verify against your key inventory" + primaryLines);
    if (secondary)
    {
        // Overwrites the primary's hash, so the test below concerns the backup key.
        const std::string backupLines = fingerprintLines(*secondary, sha512);
        if (!sha512.empty())
            out.row("Backup key (BMPK)", backupLines);
    }
    out.row("Certificate chain", dual ? "Dual: BMPK-signed secondary certificate followed by the SMPK-signed primary "
                                        "certificate."
                                      : "Single primary certificate (SMPK-signed).");

    std::vector<std::string> programmed;
    size_t restricted = 0;
    explainFieldFlags(certificate, out, programmed, restricted);
    const std::string profile =
        restricted != 0
            ? "RESTRICTED: " + std::to_string(restricted) + " of " + std::to_string(programmed.size()) +
                  " programmed fields are protected against later updates (see warnings)."
            : "FLEXIBLE: no OTP field is write- or read-protected; later updates (key revision switch, SWREV "
              "increments, extended-OTP writes) remain possible.";
    // Goes to the front although the fingerprint rows are already in, because the counts are known
    // only once the flags have been walked.
    result.does.insert(result.does.begin(), SecurityFinding{"Provisioning profile", profile, SEVERITY_INFO});
    // The words "every field above" need this item to come after those of explainFieldFlags.
    out.item("Fuse programming", "Every field above is burned into eFuses; there is no erase or rewrite path.");

    explainKeySets(certificate, out);
    if (certificate.extendedOtp && decodeActionFlags(certificate.extendedOtp->actionFlags).program)
        explainExtendedOtp(*certificate.extendedOtp, out);
    explainSoftwareRevisions(certificate, out);
    explainOtherValues(certificate, out);

    // Must come before sortWarnings, since it changes severities.
    if (dryRun)
        makeDryRun(programmed, result);
    sortWarnings(result);
    explanation = std::move(result);
    return true;
}

} // namespace cli
