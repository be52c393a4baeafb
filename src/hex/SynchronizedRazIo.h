#pragma once

#include "hex/HexSecurity.h"

#include <boost/filesystem/path.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>
#include <string_view>

// Reads and writes one RAZ container file: an XML document around a Base64 payload with its protection
// method, Adler-32 checksum, optional "aes2" parameters and tag, and optional signature. Reading and
// writing take the file's lock with a deadline; the two inspections read without it.
class SynchronizedRazIo
{
public:
    enum IoError_t
    {
        IoOk = 0,
        IoLockFailed = 1,
        IoReadError = 2,
        IoWriteError = 3,
        IoFormatError = 4,
        IoOpenError = 5,
        IoCipherError = 6,
        IoProtectError = 7,
        IoChecksumError = 8,
        IoSignatureError = 9,
        IoSigningError = 10,
        IoVersionError = 11,
        IoWrongPassphrase = 12,
    };

    // The "aes2" work parameters a writer asks for; 0 or less selects the default.
    struct ProtectionSpec
    {
        int32_t iterations = 0;
        int32_t memory = 0; // KiB
        int32_t parallelism = 0;
    };

    explicit SynchronizedRazIo(const boost::filesystem::path& path);
    virtual ~SynchronizedRazIo();

    // Checks the container and returns the plain payload. An empty passphrase means none; an empty public
    // key means no signature is examined.
    bool read(std::string& payload, const std::string& passphrase, const std::string& publicKey, uint32_t timeoutMs,
        IoError_t* error);

    // A non-empty passphrase protects the payload with "aes2"; a non-empty signing key adds a signature.
    // The payload is taken by value, so that a caller done with it can move it in; its buffer becomes the
    // container's payload text, with no second buffer when its capacity is textCapacityFor(its size).
    bool write(std::string payload, const std::string& passphrase, const std::string& signingKey,
        uint32_t timeoutMs, IoError_t* error, const ProtectionSpec& spec);
    // With the default work parameters.
    bool write(std::string payload, const std::string& passphrase, const std::string& signingKey, uint32_t timeoutMs,
        IoError_t* error);

    // Capacity a payload's buffer needs to become the container's payload text in place: room for the
    // cipher's padding and the Base64 text.
    static size_t textCapacityFor(size_t payloadBytes);

    // The normalised protection method, without a passphrase and without the lock.
    bool getProtection(std::string& method, IoError_t* error);

    // True only when the container is signed and the signature verifies against `publicKey`.
    bool verifySignature(const std::string& publicKey, bool& isSigned, IoError_t* error);

    bool readWholeFile(std::string& text, IoError_t* error);

    // Signatures over a message: RSA keys use EMSA3(MD5), Ed25519 keys pure Ed25519. Keys are Base64 of
    // DER (PKCS #8 private, SubjectPublicKeyInfo public). Neither throws.
    static bool checkSignature(std::string_view message, const std::string& signature, const std::string& publicKey);
    static bool createSignature(const std::string& message, std::string& signature, const std::string& privateKey);

    // Passphrase ciphers run over the data in place.
    static bool decypherData(std::string& data, const boost::shared_ptr<HexSecurity>& cipher,
        const std::string& passphrase, std::string& error);
    static bool encypherData(std::string& data, const boost::shared_ptr<HexSecurity>& cipher,
        const std::string& passphrase, std::string& error);
    static bool transformData(const boost::shared_ptr<HexSecurity>& cipher, uint16_t blockSize, std::string& data,
        std::string& error);
    // The "aes2" cipher step: mode 0 enciphers, 1 deciphers.
    static bool transformAes2(uint16_t mode, std::string& data, const uint8_t* key, const uint8_t* iv,
        std::string& error);

    std::string lastError;

private:
    bool fail(IoError_t code, const std::string& text, IoError_t* error);
    // Runs the cipher over all of `data`, whose length may grow by at most `growth` bytes: in place, or
    // into a new buffer for ciphers that may write output before they have taken in their input.
    static bool runCipher(HexSecurity& cipher, uint16_t growth, std::string& data, bool inPlace,
        std::string& error);
    static bool runPassphraseCipher(uint16_t mode, std::string& data, const boost::shared_ptr<HexSecurity>& cipher,
        const std::string& passphrase, std::string& error);

    boost::filesystem::path mPath;
};
