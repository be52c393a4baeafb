/*
 * Declares a generator that collects the facts about a boot image and turns them into one signed
 * certificate. Callers use the setters, may choose a signing key, then call generateCertificate()
 * and fetch the DER, plain or padded. An optional extension has a has-flag with its values beside
 * it, and the flag decides whether it is written. TI_Extension carries the finished bytes into
 * Botan.
 */
#pragma once

#include "security/TiCertificateType.h"

#include <botan/asn1_oid.h>
#include <botan/pkix_types.h>
#include <botan/x509cert.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace Botan {
class Private_Key;
class RandomNumberGenerator;
}
// A declaration is enough for the unique_ptr member as long as the constructor and destructor are
// defined where the full type is known.
class Pkcs11Token;

// Makes the self-signed SHA-512 certificate that heads a TI secure-boot image. Without a signing
// specification it signs with a random RSA key of its own (a dummy signature no device accepts).
// One thread uses a generator at a time.
class TiCertificateGenerator
{
public:
    using Bytes = std::vector<uint8_t>;
    using CertificateType = TiCertificateType;
    enum CoreType : uint32_t
    {
        CORE_HSM = 0,
        CORE_C29 = 16,
    };
    // The numbers are written out because they skip 3; automatic counting would turn
    // DBG_FULL_ENABLE into 3.
    enum DebugType : uint32_t
    {
        DBG_PERM_DISABLE = 0,
        DBG_SOC_DEFAULT = 1,
        DBG_PUBLIC_ENABLE = 2,
        DBG_FULL_ENABLE = 4,
    };
    // These numbers are not the last arcs of SHA_OIDs: SHA224 is 0 here but its OID ends in 4, so
    // choose the OID by case and not by arithmetic.
    enum HashType : uint32_t
    {
        SHA224 = 0,
        SHA256 = 1,
        SHA384 = 2,
        SHA512 = 3,
    };

    // A new entry also needs a name in registerTiOids() and an add call in generateCertificate().
    struct TI_OIDs
    {
        static constexpr const char* BOOT_SEQ = "1.3.6.1.4.1.294.1.1";
        static constexpr const char* IMAGE_INTEGRITY = "1.3.6.1.4.1.294.1.2";
        static constexpr const char* SWRV = "1.3.6.1.4.1.294.1.3";
        static constexpr const char* ENCRYPTION = "1.3.6.1.4.1.294.1.4";
        static constexpr const char* KEY_DERIVATION = "1.3.6.1.4.1.294.1.5";
        static constexpr const char* DEBUG_INFO = "1.3.6.1.4.1.294.1.8";
        static constexpr const char* CRYPTO_UNLOCK = "1.3.6.1.4.1.294.1.12";
        static constexpr const char* FW_ENCRYPTION = "1.3.6.1.4.1.294.1.13";
        static constexpr const char* FW_ENC_IMAGE_INTEGRITY = "1.3.6.1.4.1.294.1.14";
    };
    struct SHA_OIDs
    {
        static constexpr const char* SHA224 = "2.16.840.1.101.3.4.2.4";
        static constexpr const char* SHA256 = "2.16.840.1.101.3.4.2.1";
        static constexpr const char* SHA384 = "2.16.840.1.101.3.4.2.2";
        static constexpr const char* SHA512 = "2.16.840.1.101.3.4.2.3";
    };

    // An extension whose value bytes are made beforehand.
    class TI_Extension : public Botan::Certificate_Extension
    {
    public:
        TI_Extension(const Botan::OID& oid, Bytes value, bool critical, std::string name);
        Botan::OID oid_of() const override { return oid; }
        std::string oid_name() const override;
        Botan::Certificate_Extension* copy() const override;
        void contents_to(Botan::Data_Store& subject, Botan::Data_Store& issuer) const override;
        // Adds no status code, so this extension by itself does not make path validation fail.
        void validate(const Botan::X509_Certificate&, const Botan::X509_Certificate&,
                      const std::vector<std::shared_ptr<const Botan::X509_Certificate>>&,
                      std::vector<std::set<Botan::Certificate_Status_Code>>&, size_t) override
        {
        }

        Botan::OID oid;
        Bytes value;
        bool critical;
        std::string name;

    private:
        bool should_encode() const override { return true; }
        std::vector<uint8_t> encode_inner() const override { return value; }
        // Keeps the raw bytes unparsed, so encode_inner gives back exactly what was read.
        void decode_inner(const std::vector<uint8_t>& bytes) override { value = bytes; }
    };

    TiCertificateGenerator();
    ~TiCertificateGenerator();
    TiCertificateGenerator(const TiCertificateGenerator&) = delete;
    TiCertificateGenerator& operator=(const TiCertificateGenerator&) = delete;

    // Decides the size limit in generateCertificate() and the padding in
    // getPaddedCertificateDER(), so set it before both.
    void setCertificateType(CertificateType type) { certificateType = type; }
    void setBootCoreType(CoreType type) { bootCoreType = type; }
    void setBootCoreOptions(int32_t options) { bootCoreOptions = options; }
    void setLoadAddress(uint32_t address) { loadAddress = address; }
    void setImageSize(uint32_t size) { imageSize = size; }
    void setSwrv(int32_t revision) { swrv = revision; }
    // Counted in days of 24 hours from the moment of generation; 30 gives 720 hours.
    void setValidityPeriod(int32_t days) { validityDays = days; }
    void setImageIntegrity(const std::string& hashHex, HashType type);
    void setDebugInfo(DebugType type);
    void setEncryption(const std::string& ivHex, const std::string& randomHex, const std::string& saltHex,
                       bool keyDerivation);
    // Needs setFwEncImageIntegrity() as well and excludes setEncryption(); generateCertificate()
    // refuses other combinations.
    void setFwEncryption(const std::string& ivHex, const std::string& saltHex, bool keyDerivation);
    void setFwEncImageIntegrity(const std::string& hashHex, uint32_t encryptedImageSize, HashType type);
    void setCryptoUnlock(bool enabled);

    // On false the reason is in lastError, which a later success does not clear, so read it only
    // after a failure.
    bool generateCertificate();
    Bytes getCertificateDER() const;
    Bytes getPaddedCertificateDER() const;

    // The result is the only sign of failure; no reason is put in lastError.
    bool loadSigningKey(const Botan::Private_Key* key);
    // Chooses the signing key from a JSON specification: an inline PKCS#8 key ("key") or a key on a
    // PKCS#11 token ("pkcs11": provider, slot, pin, id).
    bool setSigningSpec(const std::string& specification);
    void cleanupPkcs11();
    std::string getLastError() const { return lastError; }

    std::string generateRandomString(size_t count);
    std::string getRandomHex(size_t count);

    Bytes createBootSeqInner() const;
    Bytes createSwrvInner() const;
    Bytes createImageIntegrityInner() const;
    Bytes createEncryptionInner() const;
    Bytes createKeyDerivationInner() const;
    Bytes createDebugInner() const;
    Bytes createCryptoUnlockInner() const;
    Bytes createFwEncryptionInner() const;
    Bytes createFwEncImageIntegrityInner() const;
    // The bytes become the extension value without a further wrapper.
    static Bytes createExtension(const Bytes& value) { return value; }

    // Registers the generator's TI short names with Botan's OID registry, once per process.
    static void registerTiOids();

    std::string lastError;
    // Made in the constructor body, after rng. In an initializer list it would come first, by
    // declaration order, and find rng still null.
    std::unique_ptr<Botan::Private_Key> directKey;
    std::unique_ptr<Botan::RandomNumberGenerator> rng;
    std::unique_ptr<Pkcs11Token> pkcs11Token;
    // Not owned. A key borrowed from the token's list dies with Pkcs11Token::close() unless
    // something else shares it, so this pointer must not be used after that.
    Botan::Private_Key* pkcs11Key = nullptr;
    bool usingPkcs11 = false;
    std::unique_ptr<Botan::X509_Certificate> certificate;

    CertificateType certificateType = TI_CERT_SBL_APPLICATION;
    CoreType bootCoreType = CORE_C29;
    int32_t bootCoreOptions = 0;
    uint32_t loadAddress = 0;
    uint32_t imageSize = 0;
    int32_t swrv = 1;
    int32_t validityDays = 30;
    bool hasImageIntegrity = false;
    std::string imageHashHex;
    HashType imageHashType = SHA512;
    bool hasDebugInfo = false;
    DebugType debugType = DBG_SOC_DEFAULT;
    bool hasEncryption = false;
    std::string encryptionIvHex;
    std::string encryptionRandomHex;
    std::string encryptionSaltHex;
    int32_t keyDerivationFlag = 0;
    bool hasKeyDerivation = false;
    // Shared by both encryption setters; the last call with key derivation wins.
    std::string keyDerivationSaltHex;
    bool hasFwEncryption = false;
    std::string fwIvHex;
    std::string fwSaltHex;
    int32_t fwKeyDerivationFlag = 0;
    bool hasFwEncImageIntegrity = false;
    std::string fwImageHashHex;
    HashType fwImageHashType = SHA512;
    uint32_t fwImageSize = 0;
    bool hasCryptoUnlock = false;
    // 60 is 0x3C, the value setCryptoUnlock(false) stores; it matters only once hasCryptoUnlock is
    // set.
    int32_t cryptoUnlockValue = 60;
};
