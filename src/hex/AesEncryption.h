#pragma once

#include "hex/HexSecurity.h"

#include <memory>
#include <string>

namespace CryptoPP {
class SymmetricCipher;
class StreamTransformationFilter;
} // namespace CryptoPP

// Shared by both AES specifications (this one and the token-capable one): the cipher's block size and the
// salt of a passphrase given without one.
inline constexpr uint16_t kAesBlockBytes = 16;
inline constexpr char kAesDefaultSalt[] = "Qy3Hk9Tb";

// "HEXSEC_aes": AES in CBC mode, optionally with PKCS #7 padding, keyed directly ("key", "iv") or from a
// "passphrase" through PBKDF2 with HMAC-SHA1 ("salt", "iterations", "keylen").
class AesEncryption : public HexSecurity
{
public:
    AesEncryption();
    ~AesEncryption() override;

    int init(uint16_t mode, const char* specification, uint16_t* blockSize) override;
    int update(const uint8_t* input, uint32_t inputLength, uint32_t outputCapacity, uint8_t* output,
        uint32_t* outputLength) override;
    int finalize(uint32_t outputCapacity, uint8_t* output, uint32_t* outputLength) override;
    void getLastError(char* buffer, uint32_t bufferSize) override;

private:
    bool configure(uint16_t mode, const char* specification);
    uint32_t takeOutput(uint32_t outputCapacity, uint8_t* output);

    // Declared in this order so that the filter, which refers to the mode object, goes first.
    std::unique_ptr<CryptoPP::SymmetricCipher> cipherMode;
    std::unique_ptr<CryptoPP::StreamTransformationFilter> filter;
    bool finished = false;
    std::string lastError;
};
