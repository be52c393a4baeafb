#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <string>
#include <vector>

// Steps of the F29x image processing that stand on their own: the image-encryption part of a certificate
// specification, the encryption of one domain image, and the comparison of an image with a certificate's
// digest.
namespace c29image {

using Bytes = std::vector<uint8_t>;

// Reads the "encrypt" member of the certificate specification. Without one (or with an empty text) the
// result is true and `encrypt` false; otherwise `spec` receives a copy of its "spec" object, which names
// the key and must leave the IV, the padding and the key length to the builder.
bool parseC29EncryptionSpec(const std::string& certSpec, bool& encrypt, rapidjson::Document& spec,
    std::string& error);

// AES-256-CBC without padding over `plain` (a multiple of 16 bytes) through the token-capable cipher, with
// a fresh random IV; `iv` and `cipherText` receive the IV and the ciphertext.
bool encryptC29Image(const rapidjson::Value& spec, const Bytes& plain, Bytes& iv, Bytes& cipherText,
    std::string& error);

// Whether the digest of the first `length` bytes of `image` (SHA-224, -256, -384 for hash types 0 to 2,
// SHA-512 for any other) equals `expected`. False for a length of 0 or beyond the image.
bool imageMatchesHash(const Bytes& image, uint64_t length, uint32_t hashType, const Bytes& expected);

} // namespace c29image
