/*
 * Turns the parsed command line into the settled values of an MkkpcertRun, refusing combinations
 * that could not give a certificate. readMkkpcertOptions checks the paths and credentials itself,
 * then chains the readers, each of which handles a group of options and stops the chain by
 * returning false. The order matters: the key list is checked against the key count read before
 * it, and the key sources against that list. Messages and exit status go to the shared
 * AuthoringStateRecord, while an option left out keeps its default in the run. Files named by the
 * options are not opened here.
 */
#include "torvex/cli/MkkpcertOptions.h"

#include "torvex/cli/OptionValues.h"

#include <botan/hex.h>

#include <boost/format.hpp>

#include <algorithm>
#include <filesystem>
#include <optional>

namespace cli {

namespace po = boost::program_options;

namespace {

// Status 2 marks a mistake in the options, in place of the 1 set at the start of
// readMkkpcertOptions. The false return lets a caller fail in one statement.
bool usageError(AuthoringStateRecord& state, std::string message)
{
    state.message = std::move(message);
    state.exitStatus = 2;
    return false;
}

bool optionCounted(const po::variables_map& options, const char* name)
{
    return options.count(name) != 0;
}

// An absent option gives nullopt, which keeps it apart from a typed 0. The option must be
// registered as int32_t, because as<> throws on another type.
std::optional<int32_t> integerOption(const po::variables_map& options, const char* name)
{
    const auto found = options.find(name);
    if (found == options.end())
        return std::nullopt;
    return found->second.as<int32_t>();
}

// Drops "0x" only at the very start, so "0x1F" becomes "1F" while "0X1F" stays whole and fails
// later as non-hexadecimal. A lone "0x" becomes empty, which both callers refuse.
std::string withoutLowerHexPrefix(const std::string& text)
{
    return text.rfind("0x", 0) == 0 ? text.substr(2) : text;
}

std::string withValue(const char* format, const std::string& value)
{
    return (boost::format(format) % value).str();
}

// Reads the count first, since the revision has to name one of the counted sets: --keycnt 1 with
// --keyrev backup is refused. Without --keyrev the run keeps 1, the Secondary set, which exists
// for either count.
bool readKeyCountAndRevision(AuthoringStateRecord& state, const po::variables_map& options, MkkpcertRun& run)
{
    run.keyCount = integerOption(options, "keycnt").value_or(2);
    if (run.keyCount != 1 && run.keyCount != 2)
        return usageError(state, "Invalid --keycnt (the device holds one or two Manufacturer key sets).");
    if (!optionCounted(options, "keyrev"))
        return true;
    const std::string revision = optionText(options, "keyrev");
    if (revision == "secondary" || revision == "1")
        run.keyRevision = 1;
    else if (revision == "backup" || revision == "2")
    {
        if (run.keyCount == 1)
            return usageError(state, "The --keyrev key set is not among the --keycnt sets programmed.");
        run.keyRevision = 2;
    }
    else
        return usageError(state, "Invalid --keyrev (secondary selects the Secondary key set, backup the Backup one).");
    return true;
}

// An option left out counts as 1, not 0.
bool readSoftwareRevisions(AuthoringStateRecord& state, const po::variables_map& options, MkkpcertRun& run)
{
    run.srSbl = integerOption(options, "sr-sbl").value_or(1);
    run.srHsmrt = integerOption(options, "sr-hsmrt").value_or(1);
    run.srApp = integerOption(options, "sr-app").value_or(1);
    run.srSsu = integerOption(options, "sr-ssu").value_or(1);
    // Unsigned comparisons: a negative floor is refused with the too-large ones.
    for (const int32_t floor : {run.srSbl, run.srHsmrt, run.srApp})
        if (static_cast<uint32_t>(floor) > 32)
            return usageError(state, "A software revision is a count from 0 to 32.");
    // This revision has its own ceiling of 64. A typed -1 becomes 4294967295 in the cast and fails
    // the same test.
    if (static_cast<uint32_t>(run.srSsu) > 64)
        return usageError(state, "The security configuration revision is a count from 0 to 64.");
    return true;
}

// Settles payload, size and index so that the size always matches the payload's length, padding
// the payload when a larger size is asked for.
bool readExtendedOtp(AuthoringStateRecord& state, const po::variables_map& options, MkkpcertRun& run)
{
    if (!optionCounted(options, "ext-otp"))
    {
        // Refused instead of ignored, so that a forgotten --ext-otp does not pass unnoticed.
        if (optionCounted(options, "ext-otp-index") || optionCounted(options, "ext-otp-size") || optionCounted(options, "ext-otp-protect"))
            return usageError(state,
                "--ext-otp-index, --ext-otp-size and --ext-otp-protect describe --ext-otp, which is not given.");
        return true;
    }
    const std::string typed = optionText(options, "ext-otp");
    const std::string digits = withoutLowerHexPrefix(typed);
    // Two digits make one byte, so "123" is refused here and has to be typed as "0123".
    if (digits.empty() || digits.size() % 2 != 0)
        return usageError(state, "Invalid --ext-otp (whole bytes, as hexadecimal digits).");
    try
    {
        run.extOtp = Botan::hex_decode(digits, true);
    }
    catch (const std::exception&)
    {
        return usageError(state, withValue("Invalid --ext-otp '%1%' (hexadecimal digits).", typed));
    }
    // Counted in 64 bits, because the bits of a very long payload may not fit in int32_t; the
    // default size is then held at INT32_MAX. Without --ext-otp-size the size is the payload's
    // own: 0x1234 gives 16.
    const int64_t payloadBits = static_cast<int64_t>(run.extOtp.size()) * 8;
    run.extOtpSize = static_cast<int32_t>(std::min<int64_t>(payloadBits, INT32_MAX));
    if (const auto size = integerOption(options, "ext-otp-size"))
    {
        if (*size < 1 || *size % 8 != 0)
            return usageError(state, "--ext-otp-size is given in bits, above zero and a whole number of bytes.");
        // A smaller size would cut the value, so it is refused; an equal one adds no bytes below.
        if (*size < payloadBits)
            return usageError(state, (boost::format("--ext-otp-size %1% is less than the %2% bits of --ext-otp.") %
                                      *size % payloadBits).str());
        // Zero-extended at the front: the payload is a big-endian value.
        run.extOtp.insert(run.extOtp.begin(), static_cast<size_t>((*size - payloadBits) / 8), 0);
        run.extOtpSize = *size;
    }
    if (const auto index = integerOption(options, "ext-otp-index"))
    {
        // The index stays 0 when not given. Whether index and size fit together is left to the
        // builder's setExtendedOtp, whose refusal also ends with status 2.
        if (*index < 0 || *index % 8 != 0)
            return usageError(state, "--ext-otp-index is given in bits, not negative and a whole number of bytes.");
        run.extOtpIndex = *index;
    }
    return true;
}

// Reads the three field lists, then checks that the chosen keys form a set that can be signed and
// programmed. Needs run.keyCount to be settled already.
bool readKeyFields(AuthoringStateRecord& state, const po::variables_map& options, MkkpcertRun& run)
{
    // A failed parseFieldList returns false directly, without a message added here.
    if (!parseFieldList(state, options, "protect", "keys", run.protect) ||
        !parseFieldList(state, options, "override", "none", run.override) ||
        !parseFieldList(state, options, "keys", "keys", run.keys))
        return false;
    for (const std::string& name : run.keys)
        if (name != "smpk" && name != "smek" && name != "bmpk" && name != "bmek")
            return usageError(state, withValue(
                "Invalid --keys field '%1%' (the Manufacturer keys are smpk, smek, bmpk and bmek).", name));
    if (!run.hasKey("smpk"))
        return usageError(state, "--keys always includes smpk: the Secondary key signs the certificate.");
    if (run.hasKey("bmek") && !run.hasKey("bmpk"))
        return usageError(state, "--keys cannot program bmek without bmpk: the device holds them as a set.");
    // The count is 2 by default, so --keys naming smpk alone is accepted only together with
    // --keycnt 1.
    if (run.keyCount == 2 && !run.hasKey("bmpk"))
        return usageError(state, "--keycnt 2 programs a Backup key set, which --keys leaves out.");
    return true;
}

// Makes sure that every key of the run has exactly one source, and that the signing keys share one
// kind of source. readKeyset, openTokenKeys and setSigningKeys rely on this and do not check it
// again. Needs run.keys to be filled.
bool checkKeySources(AuthoringStateRecord& state, MkkpcertRun& run)
{
    // Encryption keys come from the keyset even when both signing keys are on tokens. Two
    // fingerprints with smpk and bmpk need no keyset; adding smek to the keys makes it required.
    if ((run.secondaryFromKeyset() || run.backupFromKeyset() || run.needsEncryptionKeys()) && run.keysetPath.empty())
        return usageError(state, "Please specify --keyset: it holds the keys no fingerprint names. A run with both "
                                 "signing keys on a token and --keys naming neither encryption key needs no session.");
    if (run.backupFingerprint.empty())
    {
        // A Secondary fingerprint alone is enough only when no Backup key is programmed.
        if (!run.secondaryFingerprint.empty() && run.hasKey("bmpk"))
            return usageError(state, "--sign-pubkey-fp puts the Secondary key on a token, so --sign-pubkey-fp-backup "
                                     "has to do the same for the Backup key.");
        return true;
    }
    if (!run.hasKey("bmpk"))
        return usageError(state, "--sign-pubkey-fp-backup names a Backup key that --keys leaves out.");
    if (run.secondaryFingerprint.empty())
        return usageError(state, "--sign-pubkey-fp-backup puts the Backup key on a token, so --sign-pubkey-fp has to "
                                 "do the same for the Secondary key.");
    return true;
}

// Reads an optional hexadecimal number up to `maximum`. An absent option leaves both `value` and
// `wasGiven` untouched, so applyFields can tell a typed 0 from no option. `failure` has to hold
// %1% for the typed text.
bool readBoundedHex(AuthoringStateRecord& state, const po::variables_map& options, const char* name,
                    uint32_t maximum, const char* failure, uint32_t& value, bool& wasGiven)
{
    if (!optionCounted(options, name))
        return true;
    const std::string typed = optionText(options, name);
    if (!parseBoundedHex(typed, maximum, value))
        return usageError(state, withValue(failure, typed));
    wasGiven = true;
    return true;
}

// Keeps the run's default of 16 zero bytes when the option is absent; otherwise replaces it with
// the mask written twice.
bool readProtectionMask(AuthoringStateRecord& state, const po::variables_map& options, MkkpcertRun& run)
{
    if (!optionCounted(options, "ext-otp-protect"))
        return true;
    const std::string digits = withoutLowerHexPrefix(optionText(options, "ext-otp-protect"));
    const bool hexadecimal = std::all_of(digits.begin(), digits.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
    if (digits.empty() || digits.size() > 16 || !hexadecimal)
        return usageError(state,
            withValue("Invalid --ext-otp-protect '%1%' (a 64-bit mask, up to 16 hexadecimal digits).", digits));
    std::vector<uint8_t> mask;
    // Zeros in front bring the digits to 16, so short masks and odd digit counts give whole bytes:
    // "F0" becomes seven zero bytes and then F0.
    if (!hexToBytes(std::string(16 - digits.size(), '0') + digits, mask) || mask.size() != 8)
        return usageError(state, withValue("Invalid --ext-otp-protect '%1%'.", digits));
    // The same 64-bit mask closes the rows to writes and to reads.
    run.extOtpProtect = mask;
    // Appends the 8 bytes once more, which gives the 16 bytes that the default also has.
    run.extOtpProtect.insert(run.extOtpProtect.end(), mask.begin(), mask.end());
    return true;
}

// Without the option the run keeps 0, which is the same as typing pkcs1v15. Names are matched
// exactly, so "PSS" is refused.
bool readSigningScheme(AuthoringStateRecord& state, const po::variables_map& options, MkkpcertRun& run)
{
    if (!optionCounted(options, "signing-algorithm"))
        return true;
    const std::string scheme = optionText(options, "signing-algorithm");
    if (scheme == "pss")
        run.signingScheme = 1;
    else if (scheme == "pkcs1v15")
        run.signingScheme = 0;
    else
        return usageError(state, withValue("Invalid --signing-algorithm '%1%' (pkcs1v15 or pss).", scheme));
    return true;
}

} // namespace

// Also used by writeCertificate when the path appears after the options were checked, so both
// cases read the same to the user.
std::string existingCertificateMessage(const std::string& path)
{
    return withValue("%1% already exists; a key-provisioning certificate is never written over one that is there.",
                     path);
}

bool readMkkpcertOptions(AuthoringStateRecord& state, const po::variables_map& options, MkkpcertRun& run)
{
    // Set before the first check, so a failure that only sets a message, here or in a later step
    // of the run, ends with 1.
    state.exitStatus = 1;
    if (!optionCounted(options, "out"))
        return usageError(state, "Please specify the certificate file to create.");
    run.certificatePath = optionText(options, "out");
    std::error_code ignored;
    // symlink_status looks at the link itself, so a link whose target is missing also counts as
    // something at the path. This early test spares the user the key work; the exclusive creation
    // in writeCertificate decides in the end.
    if (std::filesystem::symlink_status(run.certificatePath, ignored).type() != std::filesystem::file_type::not_found)
    {
        state.message = existingCertificateMessage(run.certificatePath);
        return false;
    }
    if (!optionCounted(options, "ti-fek"))
        return usageError(state, "Please specify --ti-fek, the TI Field Encryption Key of the silicon revision.");
    run.tiFekPath = optionText(options, "ti-fek");
    // An empty fingerprint means that the key is not on a token, and the rest of the run tests for
    // that.
    run.secondaryFingerprint = optionText(options, "sign-pubkey-fp");
    run.backupFingerprint = optionText(options, "sign-pubkey-fp-backup");
    run.pin = optionText(options, "pkcs11-pin");
    // Either fingerprint is enough to require the PIN; whether the two fit together is checked
    // later in checkKeySources.
    if ((!run.secondaryFingerprint.empty() || !run.backupFingerprint.empty()) && run.pin.empty())
        return usageError(state, "Please specify --pkcs11-pin for the token holding the signing keys.");
    run.keysetPath = optionText(options, "keyset");
    // Tests only that the password option is present, not what it holds.
    if (optionCounted(options, "keyset") && !optionCounted(options, "keyset-password"))
        return usageError(state, "Please specify --keyset-password.");
    run.keysetPassword = optionText(options, "keyset-password");
    // The && chain stops at the first failure, so one message is reported even when several
    // options are wrong. readKeyCountAndRevision has to stay ahead of readKeyFields, and that
    // ahead of checkKeySources, as each uses what the one before it stored.
    return readKeyCountAndRevision(state, options, run) &&
           readBoundedHex(state, options, "msv", 0xFFFFFF,
               "Invalid --msv '%1%' (a hexadecimal number, the F29H85x field holds six hex digits).", run.msv,
               run.msvGiven) &&
           readSoftwareRevisions(state, options, run) && readExtendedOtp(state, options, run) &&
           readKeyFields(state, options, run) && checkKeySources(state, run) &&
           readBoundedHex(state, options, "mpk-opt", 0x3FF,
               "Invalid --mpk-opt '%1%' (a hexadecimal number, the F29H85x field holds 10 bits).", run.mpkOptions,
               run.mpkOptionsGiven) &&
           readBoundedHex(state, options, "mek-opt", 0x1F,
               "Invalid --mek-opt '%1%' (a hexadecimal number, the F29H85x field holds 5 bits).", run.mekOptions,
               run.mekOptionsGiven) &&
           readProtectionMask(state, options, run) && readSigningScheme(state, options, run);
}

} // namespace cli
