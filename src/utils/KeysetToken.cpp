/*
 * Seals a keyset's inner document into an authenticated, encrypted token and opens it again. A
 * password and salt first become one 32-byte key, which the MAC and cipher helpers split between
 * them. Sealing enciphers first and then computes the MAC over everything already in the token;
 * opening runs the other way round, so nothing is deciphered until the MAC matches. The alphabet
 * functions work apart from this, on the token's Base64 text.
 */
#include "utils/KeysetToken.h"

#include <botan/cipher_mode.h>
#include <botan/mac.h>
#include <botan/mem_ops.h>
#include <botan/pwdhash.h>

#include <algorithm>

namespace {

constexpr uint8_t kTokenVersion = 0x80;
constexpr size_t kTimeBytes = 8;
constexpr size_t kMacBytes = 32;
constexpr size_t kCipherBlockBytes = 16;
constexpr size_t kHalfKey = kKeysetDerivedKeyBytes / 2;
constexpr size_t kIvOffset = 1 + kTimeBytes;
// The vector starts at 1 + 8 = 9 and the ciphertext at 9 + 16 = 25; with the 32-byte MAC at the
// end, the frame takes 57 bytes.
constexpr size_t kCipherOffset = kIvOffset + kKeysetIvBytes;
// Version, time, vector and MAC.
constexpr size_t kFrameBytes = kCipherOffset + kMacBytes;

SecretBytes tokenMac(const SecretBytes& key, const uint8_t* bytes, size_t size)
{
    const auto mac = Botan::MessageAuthenticationCode::create_or_throw("HMAC(SHA-256)");
    mac->set_key(key.data(), kHalfKey);
    mac->update(bytes, size);
    return mac->final();
}

std::unique_ptr<Botan::Cipher_Mode> tokenCipher(const SecretBytes& key, Botan::Cipher_Dir direction,
    const uint8_t* iv)
{
    auto cipher = Botan::Cipher_Mode::create_or_throw("AES-128/CBC/PKCS7", direction);
    cipher->set_key(key.data() + kHalfKey, kHalfKey);
    cipher->start(iv, kKeysetIvBytes);
    return cipher;
}

} // namespace

SecretBytes deriveKeysetKey(const std::string& password, const uint8_t* salt, size_t saltSize)
{
    const auto hash =
        Botan::PasswordHashFamily::create_or_throw("PBKDF2(SHA-256)")->from_iterations(kKeysetPbkdf2Iterations);
    SecretBytes key(kKeysetDerivedKeyBytes);
    hash->derive_key(key.data(), key.size(), password.data(), password.size(), salt, saltSize);
    return key;
}

// `iv` must hold exactly kKeysetIvBytes: the cipher reads that many, but the whole vector is
// copied into the token, and opening expects the ciphertext right behind 16 bytes.
std::vector<uint8_t> sealKeysetToken(const SecretBytes& key, std::string_view plaintext, const SecretBytes& iv,
    uint64_t secondsSinceEpoch)
{
    // The plaintext is enciphered in a wiped buffer; only ciphertext reaches the token.
    SecretBytes cipherText(plaintext.begin(), plaintext.end());
    // Padding always adds 1 to 16 bytes: 20 bytes of text become 32 and an empty text becomes 16,
    // which is why opening can insist on one block.
    tokenCipher(key, Botan::ENCRYPTION, iv.data())->finish(cipherText);

    std::vector<uint8_t> token;
    token.reserve(kFrameBytes + cipherText.size());
    token.push_back(kTokenVersion);
    // Highest byte first: 258 seconds (0x0102) ends in the bytes 01 02.
    for (int shift = 56; shift >= 0; shift -= 8)
        token.push_back(static_cast<uint8_t>(secondsSinceEpoch >> shift));
    token.insert(token.end(), iv.begin(), iv.end());
    token.insert(token.end(), cipherText.begin(), cipherText.end());
    const SecretBytes mac = tokenMac(key, token.data(), token.size());
    token.insert(token.end(), mac.begin(), mac.end());
    return token;
}

KeysetTokenCheck openKeysetToken(const SecretBytes& key, const std::vector<uint8_t>& token, SecretBytes& plaintext)
{
    // At least one cipher block besides the frame.
    if (token.size() <= kFrameBytes + kCipherBlockBytes - 1 || token[0] != kTokenVersion)
        return KeysetTokenCheck::BadToken;
    // The length check above keeps this subtraction from wrapping. A token of 89 bytes leaves 32
    // and passes; one of 90 leaves 33 and is refused.
    if ((token.size() - kFrameBytes) % kCipherBlockBytes != 0)
        return KeysetTokenCheck::BadBlockSize;
    const size_t macOffset = token.size() - kMacBytes;
    const SecretBytes mac = tokenMac(key, token.data(), macOffset);
    if (!Botan::constant_time_compare(mac.data(), token.data() + macOffset, kMacBytes))
        return KeysetTokenCheck::AuthenticationFailed;
    // `plaintext` is first written here, so the refusals above leave the caller's buffer as it
    // was.
    plaintext.assign(token.begin() + kCipherOffset, token.begin() + static_cast<std::ptrdiff_t>(macOffset));
    tokenCipher(key, Botan::DECRYPTION, token.data() + kIvOffset)->finish(plaintext);
    return KeysetTokenCheck::Opened;
}

std::string toUrlSafeAlphabet(std::string text)
{
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    return text;
}

// Characters outside the pair stay as they are, so text already in the standard alphabet passes
// unchanged.
std::string toStandardAlphabet(std::string text)
{
    std::replace(text.begin(), text.end(), '-', '+');
    std::replace(text.begin(), text.end(), '_', '/');
    return text;
}
