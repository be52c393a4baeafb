// The two text accounts of a parsed certificate. Numbers are formatted here, never through the
// stream's flags, so the caller's stream keeps its format.
#include "security/TiCertificateParser.h"

#include "image/HexText.h"

#include <botan/hex.h>
#include <botan/oids.h>

namespace {

std::string hexBytes(const std::vector<uint8_t>& bytes)
{
    // Upper-case digits without separators: the bytes 0A FF become "0AFF", and an empty vector
    // gives empty text.
    return Botan::hex_encode(bytes);
}

// Values with the top bit set come out negative: 0xFFFFFFFF prints as -1 and 0x80000000 as
// -2147483648.
std::string signedText(uint32_t value)
{
    return std::to_string(static_cast<int32_t>(value));
}

std::string hashName(const Botan::OID& oid)
{
    const std::string name = Botan::OIDS::oid2str_or_empty(oid);
    // Unlike getSigningAlgorithm, which falls back to the dotted identifier, this gives a fixed
    // word for an unregistered one.
    return name.empty() ? "Unknown" : name;
}

std::string certificateTypeText(uint32_t type)
{
    switch (type)
    {
    case 1: return "SBL/Application";
    case 2: return "HSM";
    case 3: return "Security Configuration CPU1";
    case 4: return "CPU3";
    case 5: return "Security Configuration CPU2";
    case 6: return "Security Configuration CPU3";
    case 7: return "CPU1 Application";
    case 0xA5000001: return "Debug Unlock";
    case 0xA5000002: return "Keyring Import";
    case 0xA5000005: return "Root-of-Trust Switch (Primary)";
    case 0xA5000006: return "Root-of-Trust Switch (Secondary)";
    case 0xA5A50000: return "Application (Type 1)";
    // Unlisted types keep their number in the text, so type 8 still shows up as an unknown type
    // with its hex value.
    default: return "Unknown (0x" + hexText(type) + ")";
    }
}

std::string coreText(uint32_t core)
{
    if (core == 0)
        return "HSM";
    if (core == 16)
        return "C29/R5";
    // The number is printed as signed decimal: core 5 gives "Unknown (5)" and 0xFFFFFFFF gives
    // "Unknown (-1)".
    return "Unknown (" + signedText(core) + ")";
}

// Shared by the banner and the full summary so that both show the same two lines. It takes a plain
// reference, so callers test the optional first.
void printBoot(std::ostream& out, const TiCertificateParser::BootSequence& boot)
{
    out << "- Load address: 0x" << hexText(boot.loadAddress) << "\n";
    out << "- Image size: 0x" << hexText(boot.imageSize) << " bytes\n";
}

// Prints nothing for a missing record, which lets printSummary list the fields without testing
// each. The heading must bring its own dash, colon and space.
void printPlain(std::ostream& out, const std::optional<TiCertificateParser::PlainValue>& record,
                const std::string& heading, bool hex)
{
    if (!record)
        return;
    const uint32_t value = TiCertificateParser::octetStringToUint32(record->value);
    // The decimal form is unsigned here, unlike signedText: 0xFFFFFFFF prints as 4294967295.
    out << heading << (hex ? "0x" + hexText(value) : std::to_string(value)) << "\n";
    out << "  Action Flags: 0x" << hexText(record->actionFlags) << "\n";
}

void printEncryptedKey(std::ostream& out, const std::optional<TiCertificateParser::EncryptedKey>& record,
                       const std::string& heading)
{
    if (!record)
        return;
    // Gives the length of the encrypted key, not its bytes. The size field below is the number
    // stated in the extension and may differ from it.
    out << heading << record->encryptedKey.size() << " bytes\n";
    out << "  Size field: " << record->sizeField << "\n";
}

// Shows the IV in full but just the length of the encrypted data; the random string is left out.
void printAesData(std::ostream& out, const std::optional<TiCertificateParser::AesEncryptedData>& record,
                  const std::string& heading)
{
    if (!record)
        return;
    out << heading << record->encryptedData.size() << " bytes\n";
    out << "  IV: " << hexBytes(record->iv) << "\n";
    out << "  Size field: " << record->sizeField << "\n";
    out << "  Action Flags: 0x" << hexText(record->actionFlags) << "\n";
}

} // namespace

// Depends on the boot record alone, so without one nothing is written, not even a heading.
void TiCertificateParser::printBannerSummary(std::ostream& out) const
{
    if (bootSequence)
        printBoot(out, *bootSequence);
}

// Can be called without a certificate: the queries then answer with N/A or false instead of
// failing, and sections whose record is missing are skipped.
void TiCertificateParser::printSummary(std::ostream& out) const
{
    out << "=== TI Certificate Summary ===\n";
    out << "- Signing Algorithm: " << getSigningAlgorithm() << "\n";
    out << "- Public Key Fingerprint (SHA-256): " << getPublicKeyFingerprint() << "\n";
    // INVALID also covers a missing certificate and a key that cannot be loaded, since
    // verifySignature() returns false for those too.
    out << "- Self-Signature Verification: " << (verifySignature() ? "VALID" : "INVALID") << "\n";
    out << "\n";
    // Tests presence, not value, so a key count of 0 still counts. One of the four is enough; a
    // certificate that has, say, just mpkOptions is labelled as an application one and its options
    // are not printed.
    const bool keyProvisioning = encryptedAesKey || msv || keyCount || keyRevision;
    out << "Certificate Type: " << (keyProvisioning ? "Key Provisioning Certificate" : "Application/Boot Certificate")
        << "\n";
    // Printed for both certificate types, as are the sections below up to the key provisioning
    // part.
    if (softwareRevision)
        out << "- Software Revision: " << signedText(softwareRevision->value) << "\n";
    // The first two lines are those of the banner; type and core are added just here.
    if (bootSequence)
    {
        printBoot(out, *bootSequence);
        out << "- Certificate Type: " << certificateTypeText(bootSequence->certificateType) << "\n";
        out << "- Target Core: " << coreText(bootSequence->bootCore) << "\n";
    }
    if (imageIntegrity)
    {
        out << "- Image Integrity\n";
        // The name comes from the identifier in the record, so a hash that Botan has no name for
        // reads Unknown while its value is still printed.
        out << "  SHA Algorithm: " << hashName(imageIntegrity->hashOid) << "\n";
        out << "  SHA Value: " << hexBytes(imageIntegrity->hash) << "\n";
    }
    // Two extensions share this one line, and none of their contents is shown.
    if (encryption || keyDerivation)
        out << "- Encryption information detected\n";
    if (fwEncryption)
    {
        out << "- Firmware Encryption\n";
        out << "  IV: " << hexBytes(fwEncryption->iv) << "\n";
        out << "  Iteration Count: " << signedText(fwEncryption->iterationCount) << "\n";
        out << "  Salt: " << hexBytes(fwEncryption->salt) << "\n";
    }
    if (fwEncImageIntegrity)
    {
        out << "- FW Encryption Image Integrity\n";
        out << "  SHA Algorithm: " << hashName(fwEncImageIntegrity->hashOid) << "\n";
        out << "  SHA Value: " << hexBytes(fwEncImageIntegrity->hash) << "\n";
        // Taken from the record as stated; it is not compared with the size in the boot sequence.
        out << "  Encrypted Image Size: 0x" << hexText(fwEncImageIntegrity->encryptedImageSize) << " bytes\n";
    }
    if (debugInfo)
    {
        out << "- Debug Information\n";
        out << "  Debug UID: " << hexBytes(debugInfo->uid) << "\n";
        out << "  Debug Type: " << signedText(debugInfo->debugType) << "\n";
        out << "  Core Debug Enable: " << signedText(debugInfo->coreDebugEnable) << "\n";
        out << "  Core Debug Secure Enable: " << signedText(debugInfo->coreDebugSecureEnable) << "\n";
    }
    if (cryptoUnlock)
    {
        out << "- Crypto Unlock Information\n";
        out << "  Crypto Unlock Value: " << signedText(cryptoUnlock->value);
        // The two known codes are 0xC3 and 0x3C, each the bitwise complement of the other within a
        // byte. Another value, such as 1, is printed without a word after it.
        if (cryptoUnlock->value == 195)
            out << " (ENABLED)";
        else if (cryptoUnlock->value == 60)
            out << " (DISABLED)";
        out << "\n";
    }
    // Comes from the same identifier as the crypto unlock section, so a single extension fills one
    // of the two sections, not both.
    if (keyringIndex)
    {
        out << "- Keyring Index\n";
        out << "  Signing Key ID: " << signedText(keyringIndex->signingKeyId) << "\n";
        out << "  Encryption Key ID: " << signedText(keyringIndex->encryptionKeyId) << "\n";
    }
    if (keyProvisioning)
    {
        out << "\n=== Key Provisioning Details ===\n";
        // The last argument selects hex. The count and the revision read as decimal numbers, the
        // remaining values as hex.
        printPlain(out, keyCount, "- Key Count: ", false);
        printPlain(out, keyRevision, "- Key Revision: ", false);
        printPlain(out, msv, "- MSV (Manufacturer Specific Value): ", true);
        printPlain(out, mpkOptions, "- MPK Options: ", true);
        printPlain(out, mekOptions, "- MEK Options: ", true);
        printPlain(out, swrevHsmRuntime, "- SWREV HSM Runtime: ", true);
        printPlain(out, swrevSbl, "- SWREV SBL: ", true);
        printPlain(out, swrevSecureApp, "- SWREV Secure App: ", true);
        printPlain(out, swrevSsu, "- SWREV SSU: ", true);
        // Printed by hand because this record type carries no action flags, which printPlain would
        // show.
        if (keywriterMinVersion)
            out << "- Keywriter Min Version: 0x" << hexText(octetStringToUint32(keywriterMinVersion->value))
                << "\n";
        // This heading appears for every key provisioning certificate, even when none of the
        // records below is present.
        out << "\n=== Encrypted Key Information ===\n";
        printEncryptedKey(out, encryptedAesKey, "- Encrypted AES Key: ");
        printEncryptedKey(out, smpkSignedAesKey, "- Encrypted SMPK-signed AES Key: ");
        printEncryptedKey(out, bmpkSignedAesKey, "- Encrypted BMPK-signed AES Key: ");
        printAesData(out, aesEncSmpkh, "- AES-encrypted SMPKH: ");
        printAesData(out, aesEncSmek, "- AES-encrypted SMEK: ");
        printAesData(out, aesEncBmpkh, "- AES-encrypted BMPKH: ");
        printAesData(out, aesEncBmek, "- AES-encrypted BMEK: ");
        // Has its own block because the record adds an index and the WPRP bytes to what
        // printAesData shows.
        if (extendedOtp)
        {
            out << "- AES-encrypted Extended OTP: " << extendedOtp->encryptedData.size() << " bytes\n";
            out << "  IV: " << hexBytes(extendedOtp->iv) << "\n";
            out << "  Index: " << extendedOtp->index << "\n";
            // The number is printed as stored, without conversion, whereas the first line of this
            // block counts bytes.
            out << "  Size: " << extendedOtp->size << " bits\n";
            out << "  WPRP: " << hexBytes(extendedOtp->wprp) << "\n";
            out << "  Action Flags: 0x" << hexText(extendedOtp->actionFlags) << "\n";
        }
    }
    // Closes both forms of the summary with an empty line, so that following output stands apart.
    out << "\n";
}
