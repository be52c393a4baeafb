#pragma once

#include "../hex/HexTestSupport.h"

#include <cstdint>
#include <string>

namespace sectest {

// A SoftHSM2 token in a temporary directory of its own (SOFTHSM2_CONF points at it while the object
// lives), made and filled by softhsm2-util. The provider must not be loaded when one is made.
class SoftHsmToken
{
public:
    static constexpr const char* kProvider = "/usr/lib/softhsm/libsofthsm2.so";
    static constexpr const char* kPin = "1234";

    SoftHsmToken();
    ~SoftHsmToken();

    uint32_t slot() const { return mSlot; }
    // Imports a PKCS#8 PEM key pair under the id (hexadecimal); without its public half when asked.
    void importKey(const std::string& pemPath, const std::string& idHex, bool withPublicKey = true);
    // Stores raw key bytes as an AES secret key under the id (hexadecimal), usable to encrypt and decrypt.
    void importAesKey(const std::string& keyPath, const std::string& idHex);
    // Imports raw key bytes as an AES secret key with softhsm2-util, under the id and the label.
    void importRawAesKey(const std::string& keyPath, const std::string& idHex, const std::string& label);
    // The DER SubjectPublicKeyInfo of the public key with that id, read by pkcs11-tool.
    std::string publicKeyDer(const std::string& idHex);
    // A signing specification for the key with that id.
    std::string spec(const std::string& idHex, const std::string& pin = kPin) const;
    std::string spec(const std::string& idHex, const std::string& pin, const std::string& slotJson) const;
    const hextest::TemporaryDirectory& directory() const { return mDirectory; }

private:
    hextest::TemporaryDirectory mDirectory;
    uint32_t mSlot = 0;
};

// Whether the provider is still initialised in this process (SoftHSM stays mapped after dlclose, so a
// second initialisation is the test): a fresh C_Initialize answers "already initialised".
bool providerInitialised(const std::string& path);

// Runs a command; a failed command fails the calling test with its output.
std::string runChecked(const std::string& command);

} // namespace sectest
