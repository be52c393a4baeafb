#pragma once

#include "torvex/cli/kpcert/KpFieldLists.h"

#include <botan/der_enc.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Botan {
class Public_Key;
class RandomNumberGenerator;
} // namespace Botan

// The pieces of a key-provisioning certificate: the TI extension values, the fixed name, serial numbers
// and the signature algorithm. Every value is DER; numbers inside OCTET STRINGs are big-endian.
namespace cli {

using KpBytes = std::vector<uint8_t>;

// The DER that `write` puts into an encoder.
template <typename Write> KpBytes derOf(Write&& write)
{
    KpBytes out;
    Botan::DER_Encoder der(out);
    write(der);
    return out;
}

// One extension of a certificate, written in the order given, never critical.
struct KpExtension
{
    std::string oid; // dotted
    KpBytes value;   // the DER that its extnValue OCTET STRING holds
};

// The regions and sizes the keywriter fixes.
constexpr size_t kExtendedOtpBits = 1664;
constexpr size_t kExtendedOtpBytes = kExtendedOtpBits / 8;
constexpr size_t kExtendedOtpMaskBytes = 16;
constexpr size_t kFieldIvBytes = 16;
constexpr size_t kFieldRandomStringBytes = 32;
constexpr size_t kAes256KeyBytes = 32;
constexpr size_t kSignatureCarriedBytes = 512;
constexpr size_t kBackupSignatureAbsentBytes = 1024;
constexpr size_t kSerialNumberBytes = 20;
constexpr uint32_t kKeywriterMinVersion = 0x200;

// The four flags as a 32-bit number, one byte each (0x5A set, 0xA5 clear): write protection in bits
// 31-24, read protection 23-16, override 15-8, program 7-0.
uint32_t actionFlagsValue(const KpFieldOptions& options);

// The number with the `count` lowest bits set (0 below 1, all ones above 63).
uint64_t thermometerMask(int64_t count);
// Its low `width` bytes (4 or 8), big-endian.
KpBytes thermometerBytes(int64_t count, size_t width);
KpBytes bigEndian32(uint32_t value);

// SHA-512 PSS salt for a modulus of `bits`: the largest the hash leaves room for.
size_t pssSaltLength(size_t bits);
// Botan's padding name for the key and scheme (1 PSS, else PKCS#1 v1.5; ECDSA for any key but RSA).
std::string signatureScheme(const Botan::Public_Key& key, int32_t scheme);
// The AlgorithmIdentifier that goes with signatureScheme.
KpBytes signatureAlgorithmIdentifier(const Botan::Public_Key& key, int32_t scheme);

// The fixed issuer and subject name of every key-provisioning certificate.
KpBytes kpCertificateName();

// 20 random bytes, top bit cleared, a zero first byte made 1: always 20 content bytes, always positive.
KpBytes randomSerialNumber(Botan::RandomNumberGenerator& rng);
// The INTEGER of an unsigned big-endian number, minimal.
KpBytes serialNumberInteger(const KpBytes& serial);

// Extension values.
KpBytes basicConstraintsValue();
KpBytes subjectKeyIdentifierValue(const Botan::Public_Key& key);
KpBytes plainFieldValue(const KpBytes& value, const KpFieldOptions& options);
KpBytes keywriterMinVersionValue();
// SEQUENCE { OCTET STRING data, INTEGER its length }: the encrypted payload key and its signatures.
KpBytes sizedOctetsValue(const KpBytes& data);
KpBytes encryptedKeyFieldValue(const KpBytes& ciphertext, const KpBytes& iv, const KpBytes& randomString,
                               const KpFieldOptions& options);
KpBytes extendedOtpFieldValue(const KpBytes& ciphertext, const KpBytes& iv, const KpBytes& randomString,
                              const KpBytes& mask, uint32_t index, uint32_t size, const KpFieldOptions& options);
KpBytes bootSequenceValue(size_t imageSize);
KpBytes imageIntegrityValue(const KpBytes& sha512);

// SHA-512 of the key's DER SubjectPublicKeyInfo.
KpBytes publicKeyHash(const Botan::Public_Key& key);

} // namespace cli
