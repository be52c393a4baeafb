#pragma once

#include "image/ProgData.h"
#include "security/TiCertificateParser.h"

#include <botan/secmem.h>

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

// A TI secure binary: a TI certificate at offset 0, padding, then the image it covers at the end of the
// file. Reads it into a program image at the certificate's load address, reports on files of several
// such sections, and decrypts images the certificate marks as encrypted.
//
// Lengths from the certificate are checked against the data before anything is read or allocated from
// them. Key material lives in wiped buffers and is never printed. One thread at a time.
class TiSecureBinaryData
{
public:
    using Bytes = std::vector<uint8_t>;
    using SecretBytes = Botan::secure_vector<uint8_t>;

    TiSecureBinaryData(bool littleEndian, int lauInBytes);
    virtual ~TiSecureBinaryData();
    TiSecureBinaryData(const TiSecureBinaryData&) = delete;
    TiSecureBinaryData& operator=(const TiSecureBinaryData&) = delete;

    // The addresses are optional: null leaves the certificate out of the image, or takes the load
    // address from the certificate.
    bool load(const boost::filesystem::path& path, const uint32_t* certificateAddress = nullptr,
        const uint32_t* loadAddressOverride = nullptr);
    bool load(std::istream& in, const uint32_t* certificateAddress = nullptr,
        const uint32_t* loadAddressOverride = nullptr);
    bool load(const Bytes& data, const uint32_t* certificateAddress = nullptr,
        const uint32_t* loadAddressOverride = nullptr);

    // DER length of the certificate at the start of `data`, parsed into `parser`; 0 on failure.
    size_t extractCertificate(const Bytes& data);
    Bytes getRawCertificate() const;
    uint32_t getLoadAddress() const { return loadAddress; }
    bool signatureIsValid(const std::string& expectedFingerprint) const;

    // SHA-512 in upper-case hexadecimal; empty (and a line on standard error) when it cannot be made.
    std::string getHash(const Bytes& data);
    // HKDF(SHA-512) without info; `length` 0 takes the secret's length.
    SecretBytes deriveKey(const SecretBytes& secret, const Bytes& salt, size_t length);
    // The decrypted image at the end of `data`, random string and trailing zero bytes dropped.
    Bytes decryptBinary(const Bytes& data, const SecretBytes& key);
    Bytes getImageData(const SecretBytes& key);

    static void hexDump(const Bytes& data, size_t count, const std::string& label);
    void analyze(const Bytes& data, std::ostream& out);

    std::string lastError;
    std::unique_ptr<ProgData> progData;
    std::unique_ptr<TiCertificateParser> parser;
    Bytes imageData;
    uint32_t loadAddress = 0;
};
