/*
 * Builds a self-signed X.509 certificate whose TI extensions describe a boot image, and checks
 * that it fits its reserved space. The setters only store values and raise has-flags;
 * generateCertificate() checks that the combination is allowed, adds the matching extensions,
 * signs, and keeps the result for the two DER getters. It lowers no flag, so a reused generator
 * repeats its extensions. The constructor makes a random RSA key, so there is a key to sign with
 * before loadSigningKey() supplies another.
 */
#include "security/TiCertificateGenerator.h"

#include "security/Pkcs11Token.h"

#include <botan/auto_rng.h>
#include <botan/data_src.h>
#include <botan/datastor.h>
#include <botan/der_enc.h>
#include <botan/oids.h>
#include <botan/pkcs8.h>
#include <botan/rsa.h>
#include <botan/x509self.h>

#include <chrono>
#include <mutex>

namespace {

// The security configuration limit is both the largest DER size and the padded size. Other
// certificates must stay below their region: 4095 bytes pass, 4096 do not, so at least one padding
// byte follows.
constexpr size_t kSecurityConfigurationLimit = 2048;
constexpr size_t kCertificateRegion = 4096;

// Replaces only the first %1% and does not scan the inserted value, so an exception text that
// itself holds %1% comes through unchanged.
std::string withValue(const std::string& text, const std::string& value)
{
    std::string result = text;
    const size_t at = result.find("%1%");
    if (at != std::string::npos)
        result.replace(at, 3, value);
    return result;
}

} // namespace

TiCertificateGenerator::TI_Extension::TI_Extension(const Botan::OID& oid, Bytes value, bool critical,
                                                   std::string name)
    : oid(oid), value(std::move(value)), critical(critical), name(std::move(name))
{
}

std::string TiCertificateGenerator::TI_Extension::oid_name() const
{
    return Botan::OIDS::oid2str_or_empty(oid);
}

Botan::Certificate_Extension* TiCertificateGenerator::TI_Extension::copy() const
{
    return new TI_Extension(oid, value, critical, name);
}

void TiCertificateGenerator::TI_Extension::contents_to(Botan::Data_Store& subject, Botan::Data_Store&) const
{
    subject.add(oid_name(), name);
}

void TiCertificateGenerator::registerTiOids()
{
    // The registry is shared by the whole process; call_once keeps generators built on different
    // threads from registering the names twice.
    static std::once_flag registered;
    std::call_once(registered, [] {
        const std::pair<const char*, const char*> names[] = {
            {TI_OIDs::BOOT_SEQ, "TI-BOOT-SEQ"},
            {TI_OIDs::IMAGE_INTEGRITY, "TI-IMAGE-INTEGRITY"},
            {TI_OIDs::SWRV, "TI-SWRV"},
            {TI_OIDs::ENCRYPTION, "TI-ENCRYPTION"},
            {TI_OIDs::KEY_DERIVATION, "TI-KEY-DERIVATION"},
            {TI_OIDs::DEBUG_INFO, "TI-DEBUG-INFO"},
            {TI_OIDs::CRYPTO_UNLOCK, "TI-CRYPTO-UNLOCK"},
            {TI_OIDs::FW_ENCRYPTION, "TI-FW-ENCRYPTION"},
            {TI_OIDs::FW_ENC_IMAGE_INTEGRITY, "TI-FW-ENC-IMAGE-INTEGRITY"},
        };
        for (const auto& [oid, name] : names)
            Botan::OIDS::add_oid(Botan::OID(oid), name);
    });
}

TiCertificateGenerator::TiCertificateGenerator()
{
    // The random number generator must exist first, since making the key draws from it.
    rng = std::make_unique<Botan::AutoSeeded_RNG>(1024);
    directKey = std::make_unique<Botan::RSA_PrivateKey>(*rng, 2048, 65537);
    registerTiOids();
}

TiCertificateGenerator::~TiCertificateGenerator()
{
    cleanupPkcs11();
}

void TiCertificateGenerator::setImageIntegrity(const std::string& hashHex, HashType type)
{
    hasImageIntegrity = true;
    imageHashHex = hashHex;
    imageHashType = type;
}

void TiCertificateGenerator::setDebugInfo(DebugType type)
{
    hasDebugInfo = true;
    debugType = type;
}

void TiCertificateGenerator::setEncryption(const std::string& ivHex, const std::string& randomHex,
                                           const std::string& saltHex, bool keyDerivation)
{
    hasEncryption = true;
    encryptionIvHex = ivHex;
    encryptionRandomHex = randomHex;
    encryptionSaltHex = saltHex;
    keyDerivationFlag = keyDerivation ? 1 : 0;
    // The salt is stored twice, because key derivation has an extension of its own beside the
    // encryption one.
    if (keyDerivation)
    {
        hasKeyDerivation = true;
        keyDerivationSaltHex = saltHex;
    }
}

void TiCertificateGenerator::setFwEncryption(const std::string& ivHex, const std::string& saltHex, bool keyDerivation)
{
    hasFwEncryption = true;
    fwIvHex = ivHex;
    fwSaltHex = saltHex;
    fwKeyDerivationFlag = keyDerivation ? 1 : 0;
    if (keyDerivation)
    {
        hasKeyDerivation = true;
        keyDerivationSaltHex = saltHex;
    }
}

void TiCertificateGenerator::setFwEncImageIntegrity(const std::string& hashHex, uint32_t encryptedImageSize,
                                                    HashType type)
{
    hasFwEncImageIntegrity = true;
    fwImageHashHex = hashHex;
    fwImageSize = encryptedImageSize;
    fwImageHashType = type;
}

// Both choices make the certificate carry the extension; to leave it out, do not call this. The
// two values are bitwise complements.
void TiCertificateGenerator::setCryptoUnlock(bool enabled)
{
    hasCryptoUnlock = true;
    cryptoUnlockValue = enabled ? 0xC3 : 0x3C;
}

std::string TiCertificateGenerator::generateRandomString(size_t count)
{
    std::string text;
    // A byte of 27 gives 'B'. As 256 = 9 * 26 + 22, A to V come up slightly more often than W to
    // Z.
    for (size_t i = 0; i < count; ++i)
        text += static_cast<char>('A' + rng->next_byte() % 26);
    return text;
}

// `count` is in bytes, so the text has twice as many characters; the byte 0xA7 gives "A7".
std::string TiCertificateGenerator::getRandomHex(size_t count)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < count; ++i)
    {
        const uint8_t byte = rng->next_byte();
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

bool TiCertificateGenerator::generateCertificate()
{
    // A token key is used only if the flag and the pointer are both set; otherwise directKey
    // signs.
    Botan::Private_Key* key = usingPkcs11 && pkcs11Key != nullptr ? pkcs11Key : directKey.get();
    if (key == nullptr)
    {
        lastError = "No signing key available.";
        return false;
    }
    if (hasEncryption && hasFwEncryption)
    {
        lastError = "SBL/TIFS encryption and firmware encryption are mutually exclusive.";
        return false;
    }
    // True when exactly one of the two was set; both or neither pass.
    if (hasFwEncryption != hasFwEncImageIntegrity)
    {
        lastError = "Firmware encryption requires both the encryption and the image integrity extension.";
        return false;
    }
    try
    {
        // One year in seconds, replaced further down by the start and end computed from
        // validityDays.
        Botan::X509_Cert_Options options("", 31536000);
        options.common_name = generateRandomString(8);
        options.country = generateRandomString(2);
        options.state = generateRandomString(2);
        options.locality = generateRandomString(10);
        options.organization = generateRandomString(15);
        options.org_unit = generateRandomString(12);
        options.email = generateRandomString(6) + "@" + generateRandomString(4) + ".com";

        // The extension set takes ownership of the new object. The bytes go in as given, so the
        // create functions must return a complete extension value.
        auto add = [&](const char* oid, const Bytes& value, const char* name) {
            options.extensions.add(new TI_Extension(Botan::OID(oid), createExtension(value), false, name), false);
        };
        add(TI_OIDs::BOOT_SEQ, createBootSeqInner(), "TI Boot Sequence");
        add(TI_OIDs::SWRV, createSwrvInner(), "TI Software Revision");
        if (hasImageIntegrity)
            add(TI_OIDs::IMAGE_INTEGRITY, createImageIntegrityInner(), "TI Image Integrity");
        if (hasEncryption)
            add(TI_OIDs::ENCRYPTION, createEncryptionInner(), "TI Encryption Info");
        if (hasKeyDerivation)
            add(TI_OIDs::KEY_DERIVATION, createKeyDerivationInner(), "TI Key Derivation Info");
        if (hasDebugInfo)
            add(TI_OIDs::DEBUG_INFO, createDebugInner(), "TI Debug Info");
        if (hasCryptoUnlock)
            add(TI_OIDs::CRYPTO_UNLOCK, createCryptoUnlockInner(), "TI Crypto Unlock");
        // One flag covers both extensions because the check above made the two flags equal.
        if (hasFwEncryption)
        {
            add(TI_OIDs::FW_ENCRYPTION, createFwEncryptionInner(), "TI Firmware Encryption");
            add(TI_OIDs::FW_ENC_IMAGE_INTEGRITY, createFwEncImageIntegrityInner(), "TI FW Encryption Image Integrity");
        }
        // A CA without path length; present already, so the builder adds no Basic Constraints of its own.
        add("2.5.29.19", {0x30, 0x03, 0x01, 0x01, 0xFF}, "Basic Constraints");

        options.start = Botan::X509_Time(std::chrono::system_clock::now());
        options.end = Botan::X509_Time(std::chrono::system_clock::now() + std::chrono::hours(24) * validityDays);

        // Signing happens in this call, so an error from a token key arrives as an exception and
        // ends in the catch below.
        auto made = std::make_unique<Botan::X509_Certificate>(
            Botan::X509::create_self_signed_cert(options, *key, "SHA-512", *rng));
        const std::vector<uint8_t> der = made->BER_encode();
        const size_t limit = isSecurityConfigurationCertificate(certificateType) ? kSecurityConfigurationLimit
                                                                                 : kCertificateRegion - 1;
        if (der.size() > limit)
        {
            lastError = withValue("Certificate too large: %1% bytes.", std::to_string(der.size()));
            return false;
        }
        // Stored only after the size check: a failed run leaves the previous certificate in place,
        // and the DER getters go on returning it.
        certificate = std::move(made);
        return true;
    }
    catch (const std::exception& e)
    {
        lastError = withValue("Certificate generation failed: %1%.", e.what());
        return false;
    }
}

TiCertificateGenerator::Bytes TiCertificateGenerator::getCertificateDER() const
{
    return certificate ? certificate->BER_encode() : Bytes{};
}

TiCertificateGenerator::Bytes TiCertificateGenerator::getPaddedCertificateDER() const
{
    Bytes der = getCertificateDER();
    if (der.empty())
        return der;
    // The region follows the type set now, not the one at generation, so keep the type unchanged
    // in between. A 1500-byte DER of an ordinary type grows to 4096 with 2596 zeros.
    const size_t region =
        isSecurityConfigurationCertificate(certificateType) ? kSecurityConfigurationLimit : kCertificateRegion;
    if (der.size() < region)
        der.resize(region, 0);
    return der;
}

bool TiCertificateGenerator::loadSigningKey(const Botan::Private_Key* key)
{
    // Returns before the cleanup, so a null key leaves the current signing choice untouched.
    if (key == nullptr)
        return false;
    cleanupPkcs11();
    try
    {
        // Copies the key through its PKCS#8 form, so the caller keeps its own. The key must export
        // its private bits; Pkcs11SigningKey returns none. If loading fails, directKey is
        // unchanged, but the PKCS#11 cleanup has already run.
        Botan::DataSource_Memory source(Botan::PKCS8::BER_encode(*key));
        directKey = Botan::PKCS8::load_key(source);
        return true;
    }
    catch (const std::exception&)
    {
        return false;
    }
}
