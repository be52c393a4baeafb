#pragma once

#include "utils/SecretBuffers.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The sealed inner document of a keyset: a Fernet token. Bytes: version 0x80, the time of writing (seconds
// since 1970, 8 bytes big-endian), a 16-byte CBC initialisation vector, the AES-128/CBC/PKCS7 ciphertext,
// and an HMAC-SHA-256 over all of that. Its key is derived from the password and a 16-byte salt by
// PBKDF2(SHA-256) with 100000 iterations: bytes 0-15 key the MAC, bytes 16-31 the cipher.

inline constexpr size_t kKeysetSaltBytes = 16;
inline constexpr size_t kKeysetIvBytes = 16;
inline constexpr size_t kKeysetDerivedKeyBytes = 32;
inline constexpr size_t kKeysetPbkdf2Iterations = 100000;

// The 32 key bytes of `password` (used exactly as given) under `salt`.
SecretBytes deriveKeysetKey(const std::string& password, const uint8_t* salt, size_t saltSize);

// The token of `plaintext` written at `secondsSinceEpoch`, with `iv` (kKeysetIvBytes) as its vector.
std::vector<uint8_t> sealKeysetToken(const SecretBytes& key, std::string_view plaintext, const SecretBytes& iv,
    uint64_t secondsSinceEpoch);

enum class KeysetTokenCheck
{
    Opened,
    BadToken,             // too short, or not version 0x80
    BadBlockSize,         // the ciphertext is not whole cipher blocks
    AuthenticationFailed, // the MAC differs: another password or a changed token
};

// Checks the token's form and MAC (in constant time), then deciphers it into `plaintext`. A padding error
// of the cipher leaves as Botan's exception. The time of writing is not read: a keyset never expires.
KeysetTokenCheck openKeysetToken(const SecretBytes& key, const std::vector<uint8_t>& token, SecretBytes& plaintext);

// Standard Base64 with "+" and "/" replaced by "-" and "_" (padding kept), and back.
std::string toUrlSafeAlphabet(std::string text);
std::string toStandardAlphabet(std::string text);
