/*
 * Declares a parser that holds raw bytes, the certificate found in them and one optional record
 * for each kind of TI extension it knows. Construct it from bytes or from a ready certificate,
 * then call parse(); until then the records are empty. The static decoders each turn one extension
 * value into a record struct, and processExtension links identifiers to decoders and members. The
 * signature queries work on the certificate alone, while the print methods combine it with the
 * records.
 */
#pragma once

#include <botan/asn1_oid.h>
#include <botan/x509cert.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace Botan {
// The header uses this type just by pointer, so a declaration is enough here; code that works with
// a key includes botan/pk_keys.h.
class Public_Key;
}

// A TI secure-boot certificate found in bytes (a certificate file, the head of a signed image, a flash
// block) with its TI extensions decoded into records. One thread uses a parser at a time; parsers built on
// several threads at once are safe.
class TiCertificateParser
{
public:
    using Bytes = std::vector<uint8_t>;

    // The TI extension identifiers 1.3.6.1.4.1.294.1.N, dotted.
    struct TiOids
    {
        // processExtension compares these strings with the output of OID::to_string(), so they
        // must stay in plain dotted form without names or spaces.
        static constexpr const char* BOOT_SEQ = "1.3.6.1.4.1.294.1.1";
        static constexpr const char* IMAGE_INTEGRITY = "1.3.6.1.4.1.294.1.2";
        static constexpr const char* SWRV = "1.3.6.1.4.1.294.1.3";
        static constexpr const char* ENCRYPTION = "1.3.6.1.4.1.294.1.4";
        static constexpr const char* KEY_DERIVATION = "1.3.6.1.4.1.294.1.5";
        // Shared by two layouts: a value that does not decode as CryptoUnlock is tried as
        // KeyringIndex.
        static constexpr const char* CRYPTO_UNLOCK = "1.3.6.1.4.1.294.1.12";
        static constexpr const char* DEBUG_INFO = "1.3.6.1.4.1.294.1.8";
        static constexpr const char* FW_ENCRYPTION = "1.3.6.1.4.1.294.1.13";
        static constexpr const char* FW_ENC_IMAGE_INTEGRITY = "1.3.6.1.4.1.294.1.14";
        static constexpr const char* ENC_AES_KEY = "1.3.6.1.4.1.294.1.64";
        static constexpr const char* ENC_SMPK_SIGNED_AES = "1.3.6.1.4.1.294.1.65";
        static constexpr const char* ENC_BMPK_SIGNED_AES = "1.3.6.1.4.1.294.1.66";
        static constexpr const char* AESENC_SMPKH = "1.3.6.1.4.1.294.1.67";
        static constexpr const char* AESENC_SMEK = "1.3.6.1.4.1.294.1.68";
        static constexpr const char* PLAIN_MPK_OPTIONS = "1.3.6.1.4.1.294.1.69";
        static constexpr const char* AESENC_BMPKH = "1.3.6.1.4.1.294.1.70";
        static constexpr const char* AESENC_BMEK = "1.3.6.1.4.1.294.1.71";
        static constexpr const char* PLAIN_MEK_OPTIONS = "1.3.6.1.4.1.294.1.72";
        // Decodes into ExtendedOtp, not into AesEncryptedData like the other AESENC identifiers.
        static constexpr const char* AESENC_USER_OTP = "1.3.6.1.4.1.294.1.73";
        static constexpr const char* PLAIN_KEY_REV = "1.3.6.1.4.1.294.1.74";
        static constexpr const char* PLAIN_MSV = "1.3.6.1.4.1.294.1.76";
        static constexpr const char* PLAIN_KEY_CNT = "1.3.6.1.4.1.294.1.77";
        static constexpr const char* PLAIN_SWREV_HSMRT = "1.3.6.1.4.1.294.1.78";
        static constexpr const char* PLAIN_SWREV_SBL = "1.3.6.1.4.1.294.1.79";
        static constexpr const char* PLAIN_SWREV_SEC_APP = "1.3.6.1.4.1.294.1.80";
        // Decodes into KeywriterMinVersion, which has no action flags, unlike the other PLAIN
        // identifiers.
        static constexpr const char* PLAIN_KEYWR_MIN_VER = "1.3.6.1.4.1.294.1.81";
        static constexpr const char* PLAIN_SWREV_SSU = "1.3.6.1.4.1.294.1.82";

        // Dotted identifier to label, all 27.
        static const std::map<std::string, std::string> OID_DESCRIPTIONS;
    };

    // The enum is unscoped with a fixed uint32_t base, so its values convert implicitly to the key
    // type of HASH_TYPE_NAMES.
    enum HashType : uint32_t
    {
        SHA224 = 0,
        SHA256 = 1,
        SHA384 = 2,
        SHA512 = 3,
    };

    // Fields start at zero, which is also a meaningful bootCore (the summary prints it as HSM), so
    // test the optional around the record to learn whether the extension was there.
    struct BootSequence
    {
        uint32_t certificateType = 0;
        uint32_t bootCore = 0;
        uint32_t bootCoreOptions = 0;
        uint32_t loadAddress = 0;
        uint32_t imageSize = 0;
    };
    struct SoftwareRevision
    {
        // Kept unsigned, but the summary prints it as a signed number; getSwrvValue() returns it
        // unchanged.
        uint32_t value = 0;
    };
    struct ImageIntegrity
    {
        // The summary takes the algorithm name from this identifier, not from hashType.
        Botan::OID hashOid;
        Bytes hash;
        // SHA512 is just the initial value of a fresh record and by itself does not show that the
        // certificate named that hash.
        HashType hashType = SHA512;
    };
    struct DebugInfo
    {
        // Raw bytes, printed as one run of hex digits.
        Bytes uid;
        uint32_t debugType = 0;
        uint32_t coreDebugEnable = 0;
        uint32_t coreDebugSecureEnable = 0;
    };
    struct CryptoUnlock
    {
        // The summary gives words to 195 (enabled) and 60 (disabled); other values appear as a
        // bare number.
        uint32_t value = 0;
    };
    // Filled from the same identifier as CryptoUnlock, when the value does not fit that record.
    struct KeyringIndex
    {
        uint32_t signingKeyId = 0;
        uint32_t encryptionKeyId = 0;
    };
    struct FwEncryption
    {
        Bytes iv;
        uint32_t iterationCount = 0;
        Bytes salt;
    };
    // Like ImageIntegrity, but also carries the size of the encrypted image.
    struct FwEncImageIntegrity
    {
        Botan::OID hashOid;
        Bytes hash;
        HashType hashType = SHA512;
        uint32_t encryptedImageSize = 0;
    };
    // The summary reports just the presence of this record or of KeyDerivation; callers that need
    // the IV, salt or flag read them through getEncryption().
    struct Encryption
    {
        Bytes iv;
        Bytes randomString;
        uint32_t keyDerivationFlag = 0;
        Bytes salt;
    };
    struct KeyDerivation
    {
        Bytes salt;
    };
    struct KeywriterMinVersion
    {
        // Stays as bytes and is turned into a number by octetStringToUint32 when printed.
        Bytes value;
    };
    // One layout for three identifiers; the member that holds the record tells which key it is.
    struct EncryptedKey
    {
        Bytes encryptedKey;
        // The size stated in the extension. The summary prints it beside the real byte count and
        // does not compare the two.
        uint32_t sizeField = 0;
    };
    // One layout for the SMPKH, SMEK, BMPKH and BMEK extensions, told apart by the member that
    // holds the record.
    struct AesEncryptedData
    {
        Bytes encryptedData;
        Bytes iv;
        Bytes randomString;
        uint32_t sizeField = 0;
        uint32_t actionFlags = 0;
    };
    // One layout for the nine extensions in processExtension's table. The value stays as bytes,
    // and the summary chooses between decimal and hex for each.
    struct PlainValue
    {
        Bytes value;
        uint32_t actionFlags = 0;
    };
    struct ExtendedOtp
    {
        Bytes encryptedData;
        Bytes iv;
        Bytes randomString;
        Bytes wprp;
        uint32_t index = 0;
        // Printed with the unit bits, whereas the length of encryptedData is printed in bytes.
        uint32_t size = 0;
        uint32_t actionFlags = 0;
    };

    // The summary does not use these maps: certificateTypeText and coreText hold their own
    // wording, so a change here does not alter the printed text.
    static const std::map<uint32_t, std::string> CERT_TYPE_NAMES;
    static const std::map<uint32_t, std::string> CORE_TYPE_NAMES;
    static const std::map<uint32_t, std::string> DEBUG_TYPE_NAMES;
    static const std::map<uint32_t, std::string> HASH_TYPE_NAMES;

    explicit TiCertificateParser(const Bytes& data);
    explicit TiCertificateParser(const Botan::X509_Certificate& certificate);
    // Deleting the copy operations also suppresses the implicit moves, so a parser stays where it
    // was built and is passed by reference or pointer.
    TiCertificateParser(const TiCertificateParser&) = delete;
    TiCertificateParser& operator=(const TiCertificateParser&) = delete;

    // Registers the TI short names with Botan's OID registry, once per process.
    static void registerTiOids();

    // Extension values, bare or still wrapped in their extnValue OCTET STRING.
    static Bytes decodeOctetString(const Bytes& value);
    // Used by the summary for records that keep their value as bytes, namely PlainValue and
    // KeywriterMinVersion.
    static uint32_t octetStringToUint32(const Bytes& bytes);
    // The decoders from here on share one signature because decodeInto takes them as plain
    // function pointers; being static, they fit. On false, decodeInto throws the half-filled
    // record away.
    static bool parseBootSequence(const Bytes& value, BootSequence& record);
    static bool parseSwrv(const Bytes& value, SoftwareRevision& record);
    static bool parseImageIntegrity(const Bytes& value, ImageIntegrity& record);
    static bool parseDebugInfo(const Bytes& value, DebugInfo& record);
    // Must refuse a keyring index value, since processExtension tries parseKeyringIndex just when
    // this returns false.
    static bool parseCryptoUnlock(const Bytes& value, CryptoUnlock& record);
    static bool parseKeyringIndex(const Bytes& value, KeyringIndex& record);
    static bool parseFwEncryption(const Bytes& value, FwEncryption& record);
    static bool parseFwEncImageIntegrity(const Bytes& value, FwEncImageIntegrity& record);
    static bool parseEncryption(const Bytes& value, Encryption& record);
    static bool parseKeyDerivation(const Bytes& value, KeyDerivation& record);
    static bool parseEncryptedKey(const Bytes& value, EncryptedKey& record);
    static bool parseAesEncryptedData(const Bytes& value, AesEncryptedData& record);
    static bool parsePlainValue(const Bytes& value, PlainValue& record);
    static bool parseExtendedOtp(const Bytes& value, ExtendedOtp& record);
    static bool parseKeywriterMinVersion(const Bytes& value, KeywriterMinVersion& record);

    // Needed after either constructor, since a ready certificate still has its extensions unread.
    // False means that no certificate could be decoded, and then no scan takes place.
    bool parse();
    // True when the bytes begin like a DER SEQUENCE; `length` gets header plus content length. The length
    // is not checked against the bytes present: callers that copy it check it.
    static bool isCertificate(const Bytes& data, uint64_t* length = nullptr);
    // Touches no parser state, so it can be used without an object; the caller owns the result.
    static std::unique_ptr<Botan::X509_Certificate> findCertificate(const Bytes& data);
    // Adds to the records already present and does not clear them first.
    void extractExtensionsFromRaw(const Bytes& data);
    // True when the identifier is known and its decoder accepted the value; false leaves the
    // records as they were.
    bool processExtension(const Botan::OID& oid, const Bytes& value);

    // The getters return copies, so changing a result does not affect the parser. An empty
    // optional means either that the extension was absent or that its value was refused.
    std::optional<BootSequence> getBootSequence() const { return bootSequence; }
    std::optional<uint32_t> getLoadAddress() const;
    std::optional<SoftwareRevision> getSwrv() const { return softwareRevision; }
    std::optional<uint32_t> getSwrvValue() const;
    std::optional<ImageIntegrity> getImageIntegrity() const { return imageIntegrity; }
    std::optional<DebugInfo> getDebugInfo() const { return debugInfo; }
    std::optional<CryptoUnlock> getCryptoUnlock() const { return cryptoUnlock; }
    std::optional<KeyringIndex> getKeyringIndex() const { return keyringIndex; }
    std::optional<FwEncryption> getFwEncryption() const { return fwEncryption; }
    std::optional<FwEncImageIntegrity> getFwEncImageIntegrity() const { return fwEncImageIntegrity; }
    std::optional<Encryption> getEncryption() const { return encryption; }
    std::optional<KeyDerivation> getKeyDerivation() const { return keyDerivation; }

    // The three overloads differ in where trust comes from: the certificate's own key, a key
    // supplied by the caller, or the own key once it matches an expected fingerprint.
    bool verifySignature() const;
    bool verifySignature(const Botan::Public_Key* key) const;
    bool verifySignature(const std::string& expectedFingerprint) const;
    // Returns display text even on failure, so code that must detect an error should call
    // getPublicKeyHash, which returns an empty string instead.
    std::string getPublicKeyFingerprint() const;
    std::string getSigningAlgorithm() const;
    std::string getPublicKeyHash(const std::string& hashName) const;

    void printBannerSummary(std::ostream& out) const;
    void printSummary(std::ostream& out) const;

    Bytes rawData;
    // Null until parse() finds a certificate, unless one was given to the constructor. The key and
    // signature queries test it first.
    std::unique_ptr<Botan::X509_Certificate> certificate;

    // Each record is independent of the others; processExtension fills it when a matching
    // extension decodes.
    std::optional<BootSequence> bootSequence;
    std::optional<SoftwareRevision> softwareRevision;
    std::optional<ImageIntegrity> imageIntegrity;
    std::optional<DebugInfo> debugInfo;
    std::optional<CryptoUnlock> cryptoUnlock;
    std::optional<KeyringIndex> keyringIndex;
    std::optional<FwEncryption> fwEncryption;
    std::optional<FwEncImageIntegrity> fwEncImageIntegrity;
    std::optional<Encryption> encryption;
    std::optional<KeyDerivation> keyDerivation;
    // The presence of this record, msv, keyCount or keyRevision makes the summary treat the
    // certificate as a key provisioning one.
    std::optional<EncryptedKey> encryptedAesKey;
    std::optional<EncryptedKey> smpkSignedAesKey;
    std::optional<EncryptedKey> bmpkSignedAesKey;
    std::optional<AesEncryptedData> aesEncSmpkh;
    std::optional<AesEncryptedData> aesEncSmek;
    std::optional<PlainValue> mpkOptions;
    std::optional<AesEncryptedData> aesEncBmpkh;
    std::optional<AesEncryptedData> aesEncBmek;
    std::optional<PlainValue> mekOptions;
    std::optional<ExtendedOtp> extendedOtp;
    std::optional<PlainValue> keyRevision;
    std::optional<PlainValue> msv;
    std::optional<PlainValue> keyCount;
    std::optional<PlainValue> swrevHsmRuntime;
    std::optional<PlainValue> swrevSbl;
    std::optional<PlainValue> swrevSecureApp;
    std::optional<KeywriterMinVersion> keywriterMinVersion;
    std::optional<PlainValue> swrevSsu;

private:
    // The SubjectPublicKeyInfo of the certificate once its key loads; false without one.
    bool subjectPublicKeyInfo(Bytes& spki) const;
};
