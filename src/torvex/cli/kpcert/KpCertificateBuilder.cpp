/*
 * Collects keys, options and test vectors through setters, then turns them into one or two DER
 * certificates. build() checks the combination, makes sure there is a payload key and builds the
 * primary certificate; with two key sets it then builds a secondary one over the finished primary
 * and puts it in front. Secret fields are encrypted by encryptValue under the payload key, while
 * that key and its signatures pass through encryptToFek. The steps share the state in
 * KpCertificateBuilder_p, and failures leave through fail(), which stores the text.
 */
#include "torvex/cli/kpcert/KpCertificateBuilder.h"

#include "security/TiCertificateParser.h"
#include "torvex/cli/kpcert/KpCertificateAssembly.h"
#include "torvex/cli/kpcert/KpCertificateFormat.h"

#include <boost/format.hpp>

#include <botan/auto_rng.h>
#include <botan/cipher_mode.h>
#include <botan/data_src.h>
#include <botan/hash.h>
#include <botan/pkcs8.h>
#include <botan/pubkey.h>
#include <botan/x509_key.h>

#include <algorithm>
#include <exception>

namespace cli {

using Oids = TiCertificateParser::TiOids;

namespace {

constexpr const char* kBasicConstraintsOid = "2.5.29.19";
constexpr const char* kSubjectKeyIdentifierOid = "2.5.29.14";
// Length of the zeros that stand in for an unprogrammed key hash. It is independent of the
// programmed length, which is the value plus its random string.
constexpr size_t kKeyHashZeroBytes = 48;
// The same for an encryption key: 32 zero bytes when unprogrammed, but 32 + 32 = 64 bytes of
// ciphertext when programmed.
constexpr size_t kKeyZeroBytes = 32;
constexpr size_t kExtendedOtpZeroBytes = 128;

// The text must hold exactly one placeholder, %1%, or boost::format throws. The value is inserted
// without being parsed, so a percent sign in a library's message does no harm.
std::string formatted(const char* text, const std::string& value)
{
    return (boost::format(text) % value).str();
}

// UTCTime as the certificate carries it, YYMMDDHHMMSSZ, of a date and time that exist (years 1950 to 2049).
bool isUtcTimeText(const std::string& text)
{
    // The length is tested first because text[12] and the range up to the last character rely on
    // it. The digit test in turn lets pair() subtract '0' without a range check.
    if (text.size() != 13 || text[12] != 'Z' ||
        !std::all_of(text.begin(), text.end() - 1, [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    // Reads two digits as a number: "49" gives 4 * 10 + 9 = 49.
    const auto pair = [&text](size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); };
    // Two-digit years pivot at 50, as X.509 defines for UTCTime: 49 is 2049 and 50 is 1950.
    const int year = pair(0) < 50 ? 2000 + pair(0) : 1900 + pair(0);
    const int month = pair(2);
    const int day = pair(4);
    // The month must be in range before it indexes the table below.
    if (month < 1 || month > 12)
        return false;
    static constexpr int kDaysInMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // "240229" passes because 2024 divides by 4, and "000229" because 2000 divides by 400;
    // "230229" fails, as 2023 leaves February at 28 days.
    const bool leapYear = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int days = kDaysInMonth[month - 1] + (month == 2 && leapYear ? 1 : 0);
    // Seconds stop at 59, so a leap second written as 60 is refused.
    return day >= 1 && day <= days && pair(6) < 24 && pair(8) < 60 && pair(10) < 60;
}

std::unique_ptr<Botan::Private_Key> loadPrivateKey(const KpCertificateBuilder::SecretBytes& bytes)
{
    Botan::DataSource_Memory source(bytes);
    return Botan::PKCS8::load_key(source);
}

} // namespace

// The builder's whole state, kept out of the header. The key pointers, twoKeySets and tokenKeys
// describe one choice of keys and must change together, as both key setters do.
struct KpCertificateBuilder_p
{
    using Bytes = KpCertificateBuilder::Bytes;
    using SecretBytes = KpCertificateBuilder::SecretBytes;

    // One generator serves the payload key, IVs, random strings, encryption padding, signatures
    // and serials. The argument is its reseed interval.
    Botan::AutoSeeded_RNG rng{1024};
    std::unique_ptr<Botan::Public_Key> tiFek;
    // Filled only when the builder loaded the keys itself; both stay empty for keys borrowed from
    // the caller.
    std::unique_ptr<Botan::Private_Key> ownedSecondaryKey;
    std::unique_ptr<Botan::Private_Key> ownedBackupKey;
    // The keys in use, pointing either into the owned keys above or at the caller's objects. They
    // never own anything, so replacing an owned key means setting these again.
    Botan::Private_Key* secondarySigningKey = nullptr;
    Botan::Private_Key* backupSigningKey = nullptr;
    // The public halves: a Botan private key is its own public key, and so is a token key.
    const Botan::Public_Key* secondaryPublicKey = nullptr;
    const Botan::Public_Key* backupPublicKey = nullptr;
    // Decides only whether a signing failure's text is marked as coming from a token.
    bool tokenKeys = false;
    // Empty until setPayloadKey stores a key or build() draws one.
    SecretBytes payloadKey;
    SecretBytes smek;
    SecretBytes bmek;
    KpFieldOptions smpkhOptions, smekOptions, bmpkhOptions, bmekOptions;
    uint32_t manufacturerSpecificValue = 0;
    KpFieldOptions msvOptions;
    int32_t keyCount = 0;
    KpFieldOptions keyCountOptions;
    int32_t keyRevision = 0;
    KpFieldOptions keyRevisionOptions;
    int32_t bootloaderRevision = 0, hsmRuntimeRevision = 0, applicationRevision = 0, securityConfigurationRevision = 0;
    KpFieldOptions bootloaderOptions, hsmRuntimeOptions, applicationOptions, securityConfigurationOptions;
    Bytes extendedOtpPayload;
    int32_t extendedOtpIndex = 0;
    int32_t extendedOtpSize = 0;
    // Starts as a full-length mask of zeros, so the OTP field can be encoded even when
    // setExtendedOtp was never called.
    Bytes extendedOtpMask = Bytes(kExtendedOtpMaskBytes, 0);
    KpFieldOptions extendedOtpOptions;
    uint32_t mpkOptions = 0;
    KpFieldOptions mpkFieldOptions;
    uint32_t mekOptions = 0;
    KpFieldOptions mekFieldOptions;
    int32_t signatureScheme = 0;
    // Follows from whether a Backup key was given; it decides between one certificate and two.
    bool twoKeySets = false;
    KpCertVectors primaryVectors;
    KpCertVectors secondaryVectors;
    // Fixed IVs by field name. The names looked up are smpkh, smek, bmpkh, bmek and ext-otp; an
    // entry under another name is never read.
    std::map<std::string, Bytes> ivs;
    std::map<std::string, Bytes> randomStrings;

    Bytes randomBytes(size_t count)
    {
        Bytes bytes(count);
        rng.randomize(bytes.data(), bytes.size());
        return bytes;
    }
};

KpCertificateBuilder::KpCertificateBuilder() : d(std::make_unique<KpCertificateBuilder_p>()) {}

// Defined here because unique_ptr needs the complete KpCertificateBuilder_p to delete it, and the
// header only declares that type.
KpCertificateBuilder::~KpCertificateBuilder() = default;

// Returns false so that a caller can store the text and leave in one statement. Success does not
// clear the text, so it has meaning only after a false result.
bool KpCertificateBuilder::fail(const std::string& message)
{
    mMessage = message;
    return false;
}

bool KpCertificateBuilder::setTiFek(const Bytes& bytes)
{
    std::unique_ptr<Botan::Public_Key> key;
    try
    {
        Botan::DataSource_Memory source(bytes);
        // The library hands over a raw pointer that the caller must delete, so the local
        // unique_ptr takes it at once. The stored key is replaced only after the load succeeded.
        key.reset(Botan::X509::load_key(source));
    }
    catch (const std::exception& failure)
    {
        return fail(formatted("Unable to read the TI FEK public key: %1%.", failure.what()));
    }
    if (!key)
        return fail("Unable to read the TI FEK public key.");
    d->tiFek = std::move(key);
    return true;
}

bool KpCertificateBuilder::setTokenSigningKeys(Botan::Private_Key* secondary, Botan::Private_Key* backup)
{
    // Checked before anything is touched, so a refused call keeps the earlier keys. A null Backup
    // key is allowed and means one key set.
    if (secondary == nullptr)
        return fail("No Secondary Manufacturer signing key was given.");
    // Keys loaded earlier are destroyed here, which leaves the old raw pointers dangling until the
    // next lines overwrite them.
    d->ownedSecondaryKey.reset();
    d->ownedBackupKey.reset();
    d->secondarySigningKey = secondary;
    d->backupSigningKey = backup;
    d->secondaryPublicKey = secondary;
    d->backupPublicKey = backup;
    d->twoKeySets = backup != nullptr;
    d->tokenKeys = true;
    return true;
}

bool KpCertificateBuilder::setSigningKeyBytes(const SecretBytes& secondary, const SecretBytes& backup)
{
    std::unique_ptr<Botan::Private_Key> secondaryKey;
    std::unique_ptr<Botan::Private_Key> backupKey;
    // Empty Backup bytes mean there is no Backup key; bytes that are present but unreadable fail
    // the whole call instead of falling back to one key set.
    const bool twoKeySets = !backup.empty();
    try
    {
        secondaryKey = loadPrivateKey(secondary);
        if (twoKeySets)
            backupKey = loadPrivateKey(backup);
    }
    catch (const std::exception& failure)
    {
        return fail(formatted("Unable to read a Manufacturer signing key: %1%.", failure.what()));
    }
    if (!secondaryKey || (twoKeySets && !backupKey))
        return fail("Unable to read a Manufacturer signing key.");
    // Both keys have loaded by now, so nothing below can leave a new Secondary key beside an old
    // Backup key.
    d->ownedSecondaryKey = std::move(secondaryKey);
    d->ownedBackupKey = std::move(backupKey);
    // The raw pointers are taken after the moves, from the members that now own the keys.
    d->secondarySigningKey = d->ownedSecondaryKey.get();
    d->backupSigningKey = d->ownedBackupKey.get();
    d->secondaryPublicKey = d->secondarySigningKey;
    d->backupPublicKey = d->backupSigningKey;
    d->twoKeySets = twoKeySets;
    d->tokenKeys = false;
    return true;
}

bool KpCertificateBuilder::setEncryptionKeys(const SecretBytes& smek, const SecretBytes& bmek)
{
    // An empty key passes here, since the field may stay unprogrammed; build() refuses it if the
    // field's options say otherwise.
    for (const SecretBytes* key : {&smek, &bmek})
        if (!key->empty() && key->size() != kAes256KeyBytes)
            return fail("A Manufacturer encryption key is not a 32-byte AES-256 key.");
    d->smek = smek;
    d->bmek = bmek;
    return true;
}

bool KpCertificateBuilder::setPayloadKey(const SecretBytes& key)
{
    if (key.size() != kAes256KeyBytes)
        return fail("The payload key is not a 32-byte AES-256 key.");
    d->payloadKey = key;
    return true;
}

bool KpCertificateBuilder::setTestVectors(const KpTestVectors& vectors)
{
    // Each table is paired with its required byte length and message. The entries refer to the
    // caller's vectors without copying, which is enough because they are used only within this
    // call.
    const struct
    {
        const std::map<std::string, Bytes>& table;
        size_t length;
        const char* message;
    } checks[] = {
        {vectors.ivs, kFieldIvBytes, "The IV of field '%1%' is not %2% bytes."},
        {vectors.randomStrings, kFieldRandomStringBytes, "The random string of field '%1%' is not %2% bytes."},
    };
    for (const auto& check : checks)
        for (const auto& [name, bytes] : check.table)
            if (bytes.size() != check.length)
                return fail((boost::format(check.message) % name % check.length).str());
    // Checked here, so that a malformed validity is named as the file spells it instead of reaching the
    // certificate library, whose refusal names its own internals.
    const struct
    {
        const char* certificate;
        const char* member;
        const std::string& text;
    } validities[] = {
        {"primary", "not_before", vectors.primary.notBefore},
        {"primary", "not_after", vectors.primary.notAfter},
        {"secondary", "not_before", vectors.secondary.notBefore},
        {"secondary", "not_after", vectors.secondary.notAfter},
    };
    constexpr size_t kShownCharacters = 32;
    for (const auto& validity : validities)
    {
        // Empty text is valid and means that the clock supplies this time.
        if (validity.text.empty() || isUtcTimeText(validity.text))
            continue;
        // Limits what is echoed in the message: a 40-character text is shown as its first 32
        // characters and three dots.
        const std::string shown = validity.text.size() > kShownCharacters
            ? validity.text.substr(0, kShownCharacters) + "..." : validity.text;
        return fail((boost::format("The %1% certificate's %2% '%3%' is not a UTCTime (YYMMDDHHMMSSZ).")
            % validity.certificate % validity.member % shown).str());
    }
    // Stored only after every check has passed, so one bad entry leaves all earlier vectors in
    // place.
    d->primaryVectors = vectors.primary;
    d->secondaryVectors = vectors.secondary;
    d->ivs = vectors.ivs;
    d->randomStrings = vectors.randomStrings;
    return true;
}

void KpCertificateBuilder::setSigningAlgorithm(int32_t scheme)
{
    // Used for the payload key signatures as well as for the certificates.
    d->signatureScheme = scheme;
}

void KpCertificateBuilder::setKeyFieldOptions(const KpFieldOptions& smpkh, const KpFieldOptions& smek,
                                              const KpFieldOptions& bmpkh, const KpFieldOptions& bmek)
{
    // For these four fields, a zero program option makes the field carry zeros instead of
    // encrypted data.
    d->smpkhOptions = smpkh;
    d->smekOptions = smek;
    d->bmpkhOptions = bmpkh;
    d->bmekOptions = bmek;
}

void KpCertificateBuilder::setKeyCount(int32_t count, const KpFieldOptions& options)
{
    // Not compared with the revision here, because the setters may come in any order; build() does
    // that.
    d->keyCount = count;
    d->keyCountOptions = options;
}

void KpCertificateBuilder::setKeyRevision(int32_t revision, const KpFieldOptions& options)
{
    d->keyRevision = revision;
    d->keyRevisionOptions = options;
}

void KpCertificateBuilder::setSoftwareRevisions(int32_t bootloader, int32_t hsmRuntime, int32_t application,
                                                int32_t securityConfiguration)
{
    d->bootloaderRevision = bootloader;
    d->hsmRuntimeRevision = hsmRuntime;
    d->applicationRevision = application;
    d->securityConfigurationRevision = securityConfiguration;
}

void KpCertificateBuilder::setSoftwareRevisionOptions(const KpFieldOptions& bootloader,
                                                      const KpFieldOptions& hsmRuntime,
                                                      const KpFieldOptions& application,
                                                      const KpFieldOptions& securityConfiguration)
{
    d->bootloaderOptions = bootloader;
    d->hsmRuntimeOptions = hsmRuntime;
    d->applicationOptions = application;
    d->securityConfigurationOptions = securityConfiguration;
}

void KpCertificateBuilder::setManufacturerSpecificValue(uint32_t value, const KpFieldOptions& options)
{
    d->manufacturerSpecificValue = value;
    d->msvOptions = options;
}

void KpCertificateBuilder::setKeyOptions(uint32_t mpkOptions, const KpFieldOptions& mpkFieldOptions,
                                         uint32_t mekOptions, const KpFieldOptions& mekFieldOptions)
{
    // Only the low bits reach the certificate: two bytes of mpkOptions and one byte of mekOptions,
    // so a mekOptions of 0x1FF is carried as 0xFF.
    d->mpkOptions = mpkOptions;
    d->mpkFieldOptions = mpkFieldOptions;
    d->mekOptions = mekOptions;
    d->mekFieldOptions = mekFieldOptions;
}

bool KpCertificateBuilder::setExtendedOtp(const Bytes& payload, int32_t index, int32_t size,
                                          const Bytes& protectionMask, const KpFieldOptions& options)
{
    if (index < 0 || size < 1)
        return fail("The extended OTP index and size are given in bits, the size above zero.");
    // The payload is later copied at byte index / 8, so bit 16 becomes byte 2, while bit 12 would
    // fall inside a byte.
    if (index % 8 != 0)
        return fail("The extended OTP index is not a whole number of bytes.");
    // In 64 bits: an index near the top of the 32-bit range must not wrap below the region's end.
    if (int64_t{index} + int64_t{size} > int64_t{kExtendedOtpBits})
        return fail(
            formatted("The extended OTP payload runs past the %1%-bit region.", std::to_string(kExtendedOtpBits)));
    // This also forces the size to be whole bytes: 12 bits match neither one byte (8) nor two
    // (16). The multiplication is done in 64 bits so it cannot wrap.
    if (uint64_t{payload.size()} * 8 != uint64_t(size))
        return fail("The extended OTP payload does not match the size given for it.");
    if (protectionMask.size() != kExtendedOtpMaskBytes)
        return fail(formatted("The extended OTP write/read protection mask is not %1% bytes.",
                              std::to_string(kExtendedOtpMaskBytes)));
    d->extendedOtpPayload = payload;
    d->extendedOtpIndex = index;
    d->extendedOtpSize = size;
    d->extendedOtpMask = protectionMask;
    d->extendedOtpOptions = options;
    return true;
}

bool KpCertificateBuilder::build()
{
    // Cleared first, so a failed build leaves no bytes from an earlier one.
    mCertificate.clear();
    if (!d->tiFek)
        return fail("No TI FEK public key was given.");
    if (d->secondarySigningKey == nullptr)
        return fail("No Secondary Manufacturer signing key was given.");
    if (d->twoKeySets && d->backupSigningKey == nullptr)
        return fail("No Backup Manufacturer signing key was given.");
    // Options and keys come from separate setters, so only here can a programmed field be matched
    // with its key. Without this check an empty key would be encrypted as if it were the value.
    if (d->smekOptions.program != 0 && d->smek.size() != kAes256KeyBytes)
        return fail("The Secondary Manufacturer encryption key is programmed but was not given.");
    if (d->bmekOptions.program != 0 && d->bmek.size() != kAes256KeyBytes)
        return fail("The Backup Manufacturer encryption key is programmed but was not given.");
    if (d->bmpkhOptions.program == 1 && !d->twoKeySets)
        return fail("The Backup Manufacturer key is programmed but was not given.");
    // A count of 2 with revision 3 is refused, while 2 with 2 passes. A count of zero or less
    // skips the comparison.
    if (d->keyCount > 0 && d->keyRevision > d->keyCount)
        return fail("The key revision is above the key count, so the device would have no key.");
    // The drawn key is stored in the builder, so a further build would use it again unless
    // setPayloadKey replaces it.
    if (d->payloadKey.size() != kAes256KeyBytes)
        d->payloadKey = d->rng.random_vec(kAes256KeyBytes);

    Bytes primary;
    // The primary comes first because the secondary carries its size and hash.
    if (!buildPrimaryCertificate(primary))
        return false;
    if (!d->twoKeySets)
    {
        mCertificate = std::move(primary);
        return true;
    }
    Bytes secondary;
    if (!buildSecondaryCertificate(primary, secondary))
        return false;
    mCertificate = std::move(secondary);
    // In the file the order is reversed: the secondary certificate, then the primary it describes.
    mCertificate.insert(mCertificate.end(), primary.begin(), primary.end());
    return true;
}

bool KpCertificateBuilder::buildPrimaryCertificate(Bytes& primary)
{
    // Extensions are written to the certificate in the order they are added here.
    std::vector<KpExtension> extensions;
    extensions.push_back({kBasicConstraintsOid, basicConstraintsValue()});

    Bytes encrypted;
    // One buffer is reused for three extensions, so each push must come before the next call
    // overwrites it.
    if (!encryptToFek(d->payloadKey.data(), d->payloadKey.size(), encrypted))
        return false;
    extensions.push_back({Oids::ENC_AES_KEY, sizedOctetsValue(encrypted)});
    if (!signPayloadKey(*d->secondarySigningKey, encrypted))
        return false;
    extensions.push_back({Oids::ENC_SMPK_SIGNED_AES, sizedOctetsValue(encrypted)});
    if (d->twoKeySets)
    {
        // The Backup key signs the same payload key as the Secondary key did. With one key set,
        // zeros of a fixed length keep the extension present.
        if (!signPayloadKey(*d->backupSigningKey, encrypted))
            return false;
    }
    else
        encrypted.assign(kBackupSignatureAbsentBytes, 0);
    extensions.push_back({Oids::ENC_BMPK_SIGNED_AES, sizedOctetsValue(encrypted)});

    // The hash of a public key is no secret; it is copied only because encryptKeyField takes
    // secure memory.
    const auto secretOf = [](const Bytes& bytes) { return SecretBytes(bytes.begin(), bytes.end()); };
    Bytes field;
    if (!encryptKeyField("smpkh", secretOf(publicKeyHash(*d->secondaryPublicKey)), d->smpkhOptions, kKeyHashZeroBytes,
                         field))
        return false;
    extensions.push_back({Oids::AESENC_SMPKH, field});
    if (!encryptKeyField("smek", d->smek, d->smekOptions, kKeyZeroBytes, field))
        return false;
    extensions.push_back({Oids::AESENC_SMEK, field});
    const Bytes mpkOptions = bigEndian32(d->mpkOptions);
    // Skips the first two of the four bytes, leaving a two-byte value.
    extensions.push_back({Oids::PLAIN_MPK_OPTIONS,
                          plainFieldValue(Bytes(mpkOptions.begin() + 2, mpkOptions.end()), d->mpkFieldOptions)});
    // Without a Backup key its public half is null, so the hash must not be computed; default
    // options then replace the caller's.
    const bool backupHashGiven = d->twoKeySets;
    if (!encryptKeyField("bmpkh", backupHashGiven ? secretOf(publicKeyHash(*d->backupPublicKey)) : SecretBytes(),
                         backupHashGiven ? d->bmpkhOptions : KpFieldOptions{}, kKeyHashZeroBytes, field))
        return false;
    extensions.push_back({Oids::AESENC_BMPKH, field});
    if (!encryptKeyField("bmek", d->bmek, d->bmekOptions, kKeyZeroBytes, field))
        return false;
    extensions.push_back({Oids::AESENC_BMEK, field});
    extensions.push_back(
        {Oids::PLAIN_MEK_OPTIONS, plainFieldValue({static_cast<uint8_t>(d->mekOptions)}, d->mekFieldOptions)});

    // The whole region is encrypted, not just the payload: zeros everywhere except the payload's
    // bytes, which start at index / 8.
    SecretBytes image(kExtendedOtpBytes, 0);
    KpFieldOptions otpOptions;
    if (d->extendedOtpOptions.program != 0)
    {
        // setExtendedOtp keeps the payload inside the region; the bound is checked again before the copy.
        const size_t offset = static_cast<size_t>(d->extendedOtpIndex) / 8;
        if (offset + d->extendedOtpPayload.size() <= image.size())
            std::copy(d->extendedOtpPayload.begin(), d->extendedOtpPayload.end(), image.begin() + offset);
        // Set only for a programmed field; otherwise the default options go with the field.
        otpOptions = d->extendedOtpOptions;
    }
    if (!encryptExtendedOtpField(image, otpOptions, field))
        return false;
    extensions.push_back({Oids::AESENC_USER_OTP, field});

    extensions.push_back(
        {Oids::PLAIN_KEY_REV, plainFieldValue(thermometerBytes(d->keyRevision, 4), d->keyRevisionOptions)});
    extensions.push_back({Oids::PLAIN_MSV, plainFieldValue(bigEndian32(d->manufacturerSpecificValue), d->msvOptions)});
    extensions.push_back({Oids::PLAIN_KEY_CNT, plainFieldValue(thermometerBytes(d->keyCount, 4), d->keyCountOptions)});
    extensions.push_back(
        {Oids::PLAIN_SWREV_HSMRT, plainFieldValue(thermometerBytes(d->hsmRuntimeRevision, 4), d->hsmRuntimeOptions)});
    extensions.push_back(
        {Oids::PLAIN_SWREV_SBL, plainFieldValue(thermometerBytes(d->bootloaderRevision, 4), d->bootloaderOptions)});
    extensions.push_back({Oids::PLAIN_SWREV_SEC_APP,
                          plainFieldValue(thermometerBytes(d->applicationRevision, 4), d->applicationOptions)});
    extensions.push_back({Oids::PLAIN_KEYWR_MIN_VER, keywriterMinVersionValue()});
    extensions.push_back({Oids::PLAIN_SWREV_SSU, plainFieldValue(thermometerBytes(d->securityConfigurationRevision, 8),
                                                                 d->securityConfigurationOptions)});
    // Identifies the same key that is the certificate's subject and signs it.
    extensions.push_back({kSubjectKeyIdentifierOid, subjectKeyIdentifierValue(*d->secondaryPublicKey)});

    std::string error;
    // The signing key and the subject key are two views of one key, which makes the certificate
    // self-signed.
    if (!assembleSelfSignedCertificate(*d->secondarySigningKey, *d->secondaryPublicKey, d->tokenKeys,
                                       d->signatureScheme, d->primaryVectors, extensions, d->rng, primary, error))
        return fail("Unable to build the primary certificate: " + error);
    return true;
}

bool KpCertificateBuilder::buildSecondaryCertificate(const Bytes& primary, Bytes& secondary)
{
    const auto hash = Botan::HashFunction::create_or_throw("SHA-512");
    // The hash covers the complete primary certificate, signature included, so changing any byte
    // of it afterwards breaks the match.
    hash->update(primary);
    const std::vector<KpExtension> extensions = {
        {kBasicConstraintsOid, basicConstraintsValue()},
        {Oids::BOOT_SEQ, bootSequenceValue(primary.size())},
        {Oids::IMAGE_INTEGRITY, imageIntegrityValue(hash->final_stdvec())},
        {kSubjectKeyIdentifierOid, subjectKeyIdentifierValue(*d->backupPublicKey)},
    };
    std::string error;
    if (!assembleSelfSignedCertificate(*d->backupSigningKey, *d->backupPublicKey, d->tokenKeys, d->signatureScheme,
                                       d->secondaryVectors, extensions, d->rng, secondary, error))
        return fail("Unable to build the secondary certificate: " + error);
    return true;
}

// PKCS#1 v1.5 encryption pads with random bytes, so the result differs from run to run even when
// the payload key and all test vectors are fixed.
bool KpCertificateBuilder::encryptToFek(const uint8_t* plain, size_t length, Bytes& encrypted)
{
    try
    {
        Botan::PK_Encryptor_EME encryptor(*d->tiFek, d->rng, "PKCS1v15");
        encrypted = encryptor.encrypt(plain, length, d->rng);
        return true;
    }
    catch (const std::exception& failure)
    {
        return fail(formatted("Unable to encrypt to the TI FEK: %1%.", failure.what()));
    }
}

// Signs the plain payload key and returns the signature encrypted to the TI FEK in two parts. The
// output changes only when every step has succeeded.
bool KpCertificateBuilder::signPayloadKey(const Botan::Private_Key& key, Bytes& encrypted)
{
    Bytes signature;
    try
    {
        const auto signer = makeSigner(key, d->signatureScheme, d->rng);
        signature = signer->sign_message(d->payloadKey.data(), d->payloadKey.size(), d->rng);
    }
    catch (const std::exception& failure)
    {
        return fail(formatted("Unable to sign the payload key: %1%.", signingFailureText(failure, d->tokenKeys)));
    }
    // Checked before the resize below, which would otherwise cut a longer signature short without
    // notice.
    if (signature.size() > kSignatureCarriedBytes)
        return fail((boost::format("The signature is %1% bytes, more than the %2% the certificate carries.") %
                     signature.size() % kSignatureCarriedBytes)
                        .str());
    // Shorter signatures, such as those of ECDSA, are filled with trailing zeros to the fixed
    // length.
    signature.resize(kSignatureCarriedBytes, 0);
    // PKCS#1 v1.5 padding takes at least 11 bytes of the modulus, so a signature as long as the
    // FEK's modulus would not fit in one encryption. Each half is encrypted on its own and the
    // results are joined in order.
    const size_t half = kSignatureCarriedBytes / 2;
    Bytes first;
    Bytes second;
    if (!encryptToFek(signature.data(), half, first) || !encryptToFek(signature.data() + half, half, second))
        return false;
    encrypted = std::move(first);
    encrypted.insert(encrypted.end(), second.begin(), second.end());
    return true;
}

// The two lookups are independent: a field may have a fixed IV and still get a fresh random
// string, or the reverse.
void KpCertificateBuilder::fieldIvAndRandomString(const std::string& name, Bytes& iv, Bytes& randomString)
{
    const auto givenIv = d->ivs.find(name);
    iv = givenIv != d->ivs.end() ? givenIv->second : d->randomBytes(kFieldIvBytes);
    const auto givenString = d->randomStrings.find(name);
    randomString =
        givenString != d->randomStrings.end() ? givenString->second : d->randomBytes(kFieldRandomStringBytes);
}

bool KpCertificateBuilder::encryptValue(const std::string& name, const SecretBytes& value, const char* failureText,
                                        Bytes& ciphertext, Bytes& iv, Bytes& randomString)
{
    fieldIvAndRandomString(name, iv, randomString);
    try
    {
        // AES-256-CBC without padding of value ‖ random string under the payload key.
        SecretBytes buffer(value);
        // Without padding the total must be a multiple of 16 bytes: a 32-byte key and its 32-byte
        // random string make 64, or four blocks.
        buffer.insert(buffer.end(), randomString.begin(), randomString.end());
        const auto cipher = Botan::Cipher_Mode::create_or_throw("AES-256/CBC/NoPadding", Botan::ENCRYPTION);
        cipher->set_key(d->payloadKey);
        cipher->start(iv);
        // Encrypts in place, so the plaintext copy in secure memory becomes the ciphertext at the
        // same length.
        cipher->finish(buffer);
        ciphertext.assign(buffer.begin(), buffer.end());
        return true;
    }
    catch (const std::exception& failure)
    {
        return fail(formatted(failureText, failure.what()));
    }
}

bool KpCertificateBuilder::encryptKeyField(const std::string& name, const SecretBytes& value,
                                           const KpFieldOptions& options, size_t zeroLength, Bytes& field)
{
    // Not programmed: zeros in place of the ciphertext, IV and random string.
    Bytes ciphertext(zeroLength, 0);
    Bytes iv(kFieldIvBytes, 0);
    Bytes randomString(kFieldRandomStringBytes, 0);
    // With a zero program option encryptValue is not called, so no IV or random string is drawn
    // and the zeros above stay. Otherwise it replaces all three.
    if (options.program != 0 &&
        !encryptValue(name, value, "Unable to encrypt a key field: %1%.", ciphertext, iv, randomString))
        return false;
    field = encryptedKeyFieldValue(ciphertext, iv, randomString, options);
    return true;
}

// Works like encryptKeyField, but the field also carries the protection mask, index and size.
bool KpCertificateBuilder::encryptExtendedOtpField(const SecretBytes& image, const KpFieldOptions& options,
                                                   Bytes& field)
{
    Bytes ciphertext(kExtendedOtpZeroBytes, 0);
    Bytes iv(kFieldIvBytes, 0);
    Bytes randomString(kFieldRandomStringBytes, 0);
    if (options.program != 0 &&
        !encryptValue("ext-otp", image, "Unable to encrypt the extended OTP field: %1%.", ciphertext, iv, randomString))
        return false;
    // Mask, index and size are passed on even for an unprogrammed field; only the ciphertext, IV
    // and random string are then zeros.
    field = extendedOtpFieldValue(ciphertext, iv, randomString, d->extendedOtpMask,
                                  static_cast<uint32_t>(d->extendedOtpIndex), static_cast<uint32_t>(d->extendedOtpSize),
                                  options);
    return true;
}

} // namespace cli
