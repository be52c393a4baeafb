#pragma once

#include "hex/HexSecurity.h"

#include <memory>

namespace CryptoPP {
class SymmetricCipher;
class StreamTransformationFilter;
} // namespace CryptoPP

// "HEXSEC_legacy": DES in CBC mode with PKCS #5 padding, keyed from a "passphrase" by PBKDF1 with MD5
// over a fixed salt (pbeWithMD5AndDES-CBC), as older packages were protected. Failures of the cipher
// library are reported on standard error and getLastError stays empty, so callers show their own text.
class LegacyRazEncryption : public HexSecurity
{
public:
    LegacyRazEncryption();
    ~LegacyRazEncryption() override;

    int init(uint16_t mode, const char* specification, uint16_t* blockSize) override;
    int update(const uint8_t* input, uint32_t inputLength, uint32_t outputCapacity, uint8_t* output,
        uint32_t* outputLength) override;
    int finalize(uint32_t outputCapacity, uint8_t* output, uint32_t* outputLength) override;
    void getLastError(char* buffer, uint32_t bufferSize) override;

private:
    uint32_t takeOutput(uint32_t outputCapacity, uint8_t* output);

    // Declared in this order so that the filter, which refers to the mode object, goes first.
    std::unique_ptr<CryptoPP::SymmetricCipher> cipherMode;
    std::unique_ptr<CryptoPP::StreamTransformationFilter> filter;
    bool finished = false;
};
