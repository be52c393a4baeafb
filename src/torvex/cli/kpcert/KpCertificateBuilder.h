#pragma once

#include "torvex/cli/kpcert/KpFieldLists.h"
#include "torvex/cli/kpcert/KpTestVectors.h"

#include <botan/secmem.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Botan {
class Private_Key;
}

namespace cli {

struct KpCertificateBuilder_p;

// Builds the file a C29 keywriter reads to burn the Manufacturer key sets and the OTP fields around them:
// the primary certificate (signed by the Secondary Manufacturer key), preceded by a secondary certificate
// (signed by the Backup key) when a Backup key is given. Secrets travel AES-256-CBC encrypted under a
// payload key, which itself travels encrypted to the TI FEK and signed by each Manufacturer key.
//
// Fill it with the set operations (any order, the last call wins), build once, read the bytes. A failed
// set stores nothing; every failure leaves its text in getMessage(). One thread uses a builder; token keys
// it borrows must outlive it and must not be used meanwhile.
class KpCertificateBuilder
{
public:
    using Bytes = std::vector<uint8_t>;
    using SecretBytes = Botan::secure_vector<uint8_t>;

    KpCertificateBuilder();
    ~KpCertificateBuilder();
    KpCertificateBuilder(const KpCertificateBuilder&) = delete;
    KpCertificateBuilder& operator=(const KpCertificateBuilder&) = delete;

    // The TI FEK public key as a SubjectPublicKeyInfo, DER or PEM.
    bool setTiFek(const Bytes& bytes);
    // Keys that stay with the caller, such as token keys; a Backup key makes two key sets.
    bool setTokenSigningKeys(Botan::Private_Key* secondary, Botan::Private_Key* backup);
    // Unencrypted PKCS#8 keys, DER or PEM; non-empty Backup bytes make two key sets.
    bool setSigningKeyBytes(const SecretBytes& secondary, const SecretBytes& backup);
    // SMEK and BMEK, each empty or a 32-byte AES-256 key.
    bool setEncryptionKeys(const SecretBytes& smek, const SecretBytes& bmek);
    // A fixed payload key instead of one drawn by build.
    bool setPayloadKey(const SecretBytes& key);
    // Every IV of 16 bytes, every random string of 32, every validity text a UTCTime (YYMMDDHHMMSSZ) or empty.
    bool setTestVectors(const KpTestVectors& vectors);
    // 1 RSA-PSS, any other value PKCS#1 v1.5; ECDSA keys ignore it.
    void setSigningAlgorithm(int32_t scheme);
    void setKeyFieldOptions(const KpFieldOptions& smpkh, const KpFieldOptions& smek, const KpFieldOptions& bmpkh,
                            const KpFieldOptions& bmek);
    void setKeyCount(int32_t count, const KpFieldOptions& options);
    void setKeyRevision(int32_t revision, const KpFieldOptions& options);
    void setSoftwareRevisions(int32_t bootloader, int32_t hsmRuntime, int32_t application,
                              int32_t securityConfiguration);
    void setSoftwareRevisionOptions(const KpFieldOptions& bootloader, const KpFieldOptions& hsmRuntime,
                                    const KpFieldOptions& application, const KpFieldOptions& securityConfiguration);
    void setManufacturerSpecificValue(uint32_t value, const KpFieldOptions& options);
    void setKeyOptions(uint32_t mpkOptions, const KpFieldOptions& mpkFieldOptions, uint32_t mekOptions,
                       const KpFieldOptions& mekFieldOptions);
    // The payload's bytes at bit `index` of the 1664-bit extended OTP region, `size` bits long, with the
    // 16-byte write/read protection mask.
    bool setExtendedOtp(const Bytes& payload, int32_t index, int32_t size, const Bytes& protectionMask,
                        const KpFieldOptions& options);

    bool build();
    const Bytes& getCertificate() const { return mCertificate; }
    const std::string& getMessage() const { return mMessage; }

private:
    bool fail(const std::string& message);
    bool buildPrimaryCertificate(Bytes& primary);
    bool buildSecondaryCertificate(const Bytes& primary, Bytes& secondary);
    bool encryptToFek(const uint8_t* plain, size_t length, Bytes& encrypted);
    bool signPayloadKey(const Botan::Private_Key& key, Bytes& encrypted);
    bool encryptKeyField(const std::string& name, const SecretBytes& value, const KpFieldOptions& options,
                         size_t zeroLength, Bytes& field);
    bool encryptExtendedOtpField(const SecretBytes& image, const KpFieldOptions& options, Bytes& field);
    void fieldIvAndRandomString(const std::string& name, Bytes& iv, Bytes& randomString);
    // Encrypts value ‖ random string under the payload key with the field's IV and random string.
    bool encryptValue(const std::string& name, const SecretBytes& value, const char* failureText, Bytes& ciphertext,
                      Bytes& iv, Bytes& randomString);

    std::unique_ptr<KpCertificateBuilder_p> d;
    Bytes mCertificate;
    std::string mMessage;
};

} // namespace cli
