/*
 * Creates payload ciphers by name and supplies the pieces they share. getInstance searches
 * kCiphers for an exact, case-sensitive match and makes a new object on each successful call, so
 * callers share no cipher state through it. A cipher can be selected only if it has an entry in
 * that table.
 */
#include "hex/HexSecurity.h"

#include "hex/AesEncryption.h"
#include "hex/AesPkcs11Encryption.h"
#include "hex/BlockCipherWithChaining.h"
#include "hex/LegacyRazEncryption.h"
#include "hex/XteaEncryption.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>

namespace {

using CipherFactory = std::function<HexSecurity*()>;

struct CipherEntry
{
    std::string_view name;
    CipherFactory create;
};

// The one table of payload ciphers.
const CipherEntry kCiphers[] = {
    {"HEXSEC_aes", [] { return new AesEncryption(); }},
    {"HEXSEC_aes_pkcs11", [] { return new AesPkcs11Encryption(); }},
    {"HEXSEC_legacy", [] { return new LegacyRazEncryption(); }},
    {"HEXSEC_xtea", [] { return new XteaEncryption(); }},
    {"HEXSEC_loopback", [] { return new Loopback(); }},
};

} // namespace

bool HexSecurity::getInstance(const char* name, boost::shared_ptr<HexSecurity>& cipher)
{
    // Set before any check, so the pointer can be called through even when the result is false.
    cipher.reset(new NullHexSecurity());
    // A string_view cannot be built from a null pointer, so this test has to come first.
    if (name == nullptr)
        return false;
    const std::string_view wanted(name);
    const auto entry = std::find_if(std::begin(kCiphers), std::end(kCiphers),
        [&](const CipherEntry& candidate) { return candidate.name == wanted; });
    if (entry == std::end(kCiphers))
        return false;
    cipher.reset(entry->create());
    return true;
}

int NullHexSecurity::init(uint16_t, const char*, uint16_t*)
{
    return 0;
}

int NullHexSecurity::update(const uint8_t*, uint32_t, uint32_t, uint8_t*, uint32_t*)
{
    return 0;
}

int NullHexSecurity::finalize(uint32_t, uint8_t*, uint32_t*)
{
    return 0;
}

void NullHexSecurity::getLastError(char* buffer, uint32_t bufferSize)
{
    copyCipherError("", 0, buffer, bufferSize);
}

void copyCipherError(const char* text, size_t length, char* buffer, uint32_t bufferSize)
{
    if (buffer == nullptr || bufferSize == 0)
        return;
    // The zero test above keeps bufferSize - 1 from wrapping. A 17-character text in an 8-byte
    // buffer is cut to 7 characters and the NUL.
    const size_t count = std::min<size_t>(length, bufferSize - 1);
    std::memcpy(buffer, text, count);
    buffer[count] = '\0';
}
