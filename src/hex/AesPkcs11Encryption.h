#pragma once

#include "hex/HexSecurity.h"

#include <botan/secmem.h>
#include <rapidjson/document.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Botan {
class Cipher_Mode;
}
class Pkcs11Module;
class Pkcs11Session;

// "HEXSEC_aes_pkcs11": AES in CBC mode (PKCS #7 padding unless "padding" is false) keyed from the
// specification's "key" (base64 or byte array), from a "passphrase" through a password hash ("kdf",
// PBKDF2(SHA-1) by default, Argon2 included), from an AES key that stays on a PKCS#11 token ("pkcs11"), or
// from an AES key wrapped for an RSA key on the token ("pkcs11" with "wrapped-key"). With a token-held key
// every block passes through the token; otherwise the cipher runs in memory and the token, if any, is
// released inside init. Key bytes, the PIN and every parsed copy of the specification are wiped.
class AesPkcs11Encryption : public HexSecurity
{
public:
    AesPkcs11Encryption();
    ~AesPkcs11Encryption() override;

    int init(uint16_t mode, const char* specification, uint16_t* blockSize) override;
    int update(const uint8_t* input, uint32_t inputLength, uint32_t outputCapacity, uint8_t* output,
        uint32_t* outputLength) override;
    int finalize(uint32_t outputCapacity, uint8_t* output, uint32_t* outputLength) override;
    void getLastError(char* buffer, uint32_t bufferSize) override;

    // The words that name a failed key search: "label: <label>", "label: <label> and id" or "id".
    static std::string describeKeySearch(bool labelGiven, bool idGiven, const std::string& label);

private:
    struct KeyLength
    {
        bool required = false;
        int64_t bytes = 0;
    };

    bool configure(uint16_t mode, const char* specification);
    bool readPassphraseKey(const rapidjson::Value& spec, const KeyLength& keyLength,
        Botan::secure_vector<uint8_t>& key, std::vector<uint8_t>& iv);
    bool useKey(const Botan::secure_vector<uint8_t>& key, const std::vector<uint8_t>& iv, const KeyLength& keyLength,
        uint16_t mode);
    bool configureToken(rapidjson::Value& token, const std::vector<uint8_t>& iv, const KeyLength& keyLength,
        uint16_t mode);
    bool openToken(const std::string& provider, uint32_t slot, const Botan::secure_vector<uint8_t>& pin);
    bool startTokenCipher(const std::string* label, const std::vector<uint8_t>* id, const std::vector<uint8_t>& iv,
        const KeyLength& keyLength);
    bool unwrapKey(const rapidjson::Value& wrapped, const std::string* label, const std::vector<uint8_t>* id,
        const KeyLength& keyLength, Botan::secure_vector<uint8_t>& key);
    bool createCipherFromKeyAndIV(const Botan::secure_vector<uint8_t>& key, const std::vector<uint8_t>& iv,
        bool withPadding, uint16_t mode);
    void releaseToken();

    int doUpdate(const uint8_t* input, uint32_t inputLength, uint32_t outputCapacity, uint8_t* output,
        uint32_t* outputLength);
    int doFinalize(uint32_t outputCapacity, uint8_t* output, uint32_t* outputLength);
    int doUpdateWithPkcs11(const uint8_t* input, uint32_t inputLength, uint32_t outputCapacity, uint8_t* output,
        uint32_t* outputLength);
    int doFinalizeWithPkcs11(uint32_t outputCapacity, uint8_t* output, uint32_t* outputLength);
    int fail(const std::string& text, uint32_t* outputLength);

    std::shared_ptr<Pkcs11Module> pkcs11Module;
    uint32_t pkcs11Slot = 0;
    std::unique_ptr<Pkcs11Session> pkcs11Session;
    Botan::secure_vector<uint8_t> pending;
    std::unique_ptr<Botan::Cipher_Mode> cipher;
    bool padding = true;
    bool decrypt = false;
    std::string lastError;
};
