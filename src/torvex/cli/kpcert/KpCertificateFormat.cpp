/*
 * Encodes the pieces of a key-provisioning certificate as DER: the signature algorithm, the fixed
 * name, the serial number and the extension values. The functions share no state and return
 * finished bytes, so callers may use them in whatever order suits them. Field values that carry
 * action flags take them as one number from actionFlagsValue. signatureScheme and
 * signatureAlgorithmIdentifier branch alike and belong together: give both the same key and
 * scheme, or the certificate names an algorithm other than the one that signed it.
 */
#include "torvex/cli/kpcert/KpCertificateFormat.h"

#include <botan/asn1_oid.h>
#include <botan/bigint.h>
#include <botan/der_enc.h>
#include <botan/hash.h>
#include <botan/pk_keys.h>
#include <botan/rng.h>

namespace cli {

namespace {

constexpr const char* kSha512Oid = "2.16.840.1.101.3.4.2.3";
constexpr const char* kSha512WithRsaOid = "1.2.840.113549.1.1.13";
constexpr const char* kRsaPssOid = "1.2.840.113549.1.1.10";
constexpr const char* kMgf1Oid = "1.2.840.113549.1.1.8";
constexpr const char* kEcdsaWithSha512Oid = "1.2.840.10045.4.3.4";
constexpr size_t kSha512Bytes = 64;

// The issuer and subject every key-provisioning certificate carries; the keywriter does not read it.
struct NamePart
{
    const char* oid;
    Botan::ASN1_Tag stringType;
    const char* value;
};
constexpr const char* kNameEmailAddress = "kp.certificates@provisioning.local";
static_assert(std::char_traits<char>::length(kNameEmailAddress) == 34, "the name's e-mail address has 34 characters");
// kpCertificateName writes these in array order. Order and string type are part of the encoded
// bytes, so changing either gives a different name even when the text stays the same.
const NamePart kNameParts[] = {
    {"2.5.4.6", Botan::PRINTABLE_STRING, "oR"},
    {"2.5.4.8", Botan::UTF8_STRING, "rx"},
    {"2.5.4.7", Botan::UTF8_STRING, "gQE843yQV0sag"},
    {"2.5.4.10", Botan::UTF8_STRING, "dqhGYAQ2Y4gFfCq0t1yABCYxex9eAxt71f"},
    {"2.5.4.11", Botan::UTF8_STRING, "a87RB35W"},
    {"2.5.4.3", Botan::UTF8_STRING, "x0FSqGTPWbGpuiV"},
    {"1.2.840.113549.1.9.1", Botan::IA5_STRING, kNameEmailAddress},
};

// Any nonzero flag counts as set. The result is uint32_t so that 0xA5 << 24 in actionFlagsValue
// stays in unsigned arithmetic; in a 32-bit int it would not fit.
uint32_t flagByte(uint8_t flag)
{
    return flag != 0 ? 0x5A : 0xA5;
}

// Returns the encoder it was given, so a caller can go on to close the tag it opened around the
// identifier.
Botan::DER_Encoder& sha512Identifier(Botan::DER_Encoder& der)
{
    return der.start_cons(Botan::SEQUENCE).encode(Botan::OID(kSha512Oid)).encode_null().end_cons();
}

// Throws when the Botan build lacks the named hash.
KpBytes hashOf(const char* name, const std::vector<uint8_t>& bytes)
{
    const auto hash = Botan::HashFunction::create_or_throw(name);
    hash->update(bytes);
    return hash->final_stdvec();
}

} // namespace

// With program as the one flag set, the result is 0xA5A5A55A.
uint32_t actionFlagsValue(const KpFieldOptions& options)
{
    return flagByte(options.writeProtect) << 24 | flagByte(options.readProtect) << 16 |
           flagByte(options.override) << 8 | flagByte(options.program);
}

uint64_t thermometerMask(int64_t count)
{
    if (count < 1)
        return 0;
    // Shifting a 64-bit number by 64 is undefined, so counts from 64 up are answered here. Below
    // that, a count of 3 gives 8 - 1 = 7.
    if (count > 63)
        return ~uint64_t{0};
    return (uint64_t{1} << count) - 1;
}

// Filled from the last byte backwards: count 3 and width 4 give 00 00 00 07. A width above 8 would
// shift by 64 or more, which is undefined. Bits that do not fit the width are dropped.
KpBytes thermometerBytes(int64_t count, size_t width)
{
    const uint64_t mask = thermometerMask(count);
    KpBytes bytes(width);
    for (size_t i = 0; i < width; ++i)
        bytes[width - 1 - i] = static_cast<uint8_t>(mask >> (8 * i));
    return bytes;
}

KpBytes bigEndian32(uint32_t value)
{
    return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value)};
}

size_t pssSaltLength(size_t bits)
{
    // 66 is the 64-byte digest plus the two bytes PSS reserves: 4096 bits give 512 - 66 = 446. The
    // guard keeps the unsigned subtraction from wrapping; 521 bits is the first size to pass it,
    // with a salt of 0.
    return bits + 7 > 527 ? (bits + 7) / 8 - 66 : kSha512Bytes;
}

std::string signatureScheme(const Botan::Public_Key& key, int32_t scheme)
{
    // The scheme is ignored for a key that is not RSA.
    if (key.algo_name() != "RSA")
        return "EMSA1(SHA-512)";
    if (scheme == 1)
        return "EMSA4(SHA-512,MGF1," + std::to_string(pssSaltLength(key.key_length())) + ")";
    return "EMSA3(SHA-512)";
}

KpBytes signatureAlgorithmIdentifier(const Botan::Public_Key& key, int32_t scheme)
{
    KpBytes out;
    Botan::DER_Encoder der(out);
    der.start_cons(Botan::SEQUENCE);
    // ECDSA with SHA-512 has no parameters field, while PKCS#1 v1.5 carries an explicit NULL.
    if (key.algo_name() != "RSA")
        der.encode(Botan::OID(kEcdsaWithSha512Oid));
    else if (scheme != 1)
        der.encode(Botan::OID(kSha512WithRsaOid)).encode_null();
    else
    {
        der.encode(Botan::OID(kRsaPssOid)).start_cons(Botan::SEQUENCE);
        sha512Identifier(der.start_explicit(0)).end_explicit();
        // MGF1 takes a hash identifier of its own, nested as its parameter; it has to name the
        // same hash that signatureScheme selects.
        der.start_explicit(1).start_cons(Botan::SEQUENCE).encode(Botan::OID(kMgf1Oid));
        sha512Identifier(der).end_cons().end_explicit();
        // A verifier reads the salt length from here, so it must come from the same function that
        // signatureScheme uses.
        der.start_explicit(2).encode(pssSaltLength(key.key_length())).end_explicit();
        // The default, written all the same: readers differ on an absent trailer field.
        der.start_explicit(3).encode(size_t{1}).end_explicit();
        der.end_cons();
    }
    // The encoder holds back the content of an open SEQUENCE; `out` receives its bytes when this
    // outermost one closes.
    der.end_cons();
    return out;
}

KpBytes kpCertificateName()
{
    KpBytes out;
    Botan::DER_Encoder der(out);
    der.start_cons(Botan::SEQUENCE);
    for (const auto& part : kNameParts)
    {
        der.start_cons(Botan::SET).start_cons(Botan::SEQUENCE).encode(Botan::OID(part.oid));
        // The text is written unconverted under the given tag, so the tag must allow its
        // characters: '@' is not a PrintableString character, hence IA5 for the e-mail address.
        der.add_object(part.stringType, Botan::UNIVERSAL, std::string(part.value));
        der.end_cons().end_cons();
    }
    der.end_cons();
    return out;
}

KpBytes randomSerialNumber(Botan::RandomNumberGenerator& rng)
{
    KpBytes serial(kSerialNumberBytes);
    rng.randomize(serial.data(), serial.size());
    // DER integers are signed: a set top bit would cost an extra leading zero byte, making 21
    // content bytes.
    serial[0] &= 0x7F;
    // Must follow the masking, which can itself produce the zero: 0x80 becomes 0x00, then 0x01. A
    // leading zero would be dropped by the minimal encoding.
    if (serial[0] == 0)
        serial[0] = 1;
    return serial;
}

KpBytes serialNumberInteger(const KpBytes& serial)
{
    return derOf([&](Botan::DER_Encoder& der) { der.encode(Botan::BigInt(serial.data(), serial.size())); });
}

KpBytes basicConstraintsValue()
{
    // The one element is cA = TRUE, with no path length: 30 03 01 01 FF.
    return derOf([&](Botan::DER_Encoder& der) { der.start_cons(Botan::SEQUENCE).encode(true).end_cons(); });
}

KpBytes subjectKeyIdentifierValue(const Botan::Public_Key& key)
{
    // Hashes the key bits alone, without the algorithm identifier, unlike publicKeyHash.
    return derOf([&](Botan::DER_Encoder& der)
                 { der.encode(hashOf("SHA-1", key.public_key_bits()), Botan::OCTET_STRING); });
}

// The flags are encoded as an unsigned number, so without write protection the top byte 0xA5
// brings a leading zero: 0xA5A5A55A is written as 02 05 00 A5 A5 A5 5A.
KpBytes plainFieldValue(const KpBytes& value, const KpFieldOptions& options)
{
    return derOf(
        [&](Botan::DER_Encoder& der)
        {
            der.start_cons(Botan::SEQUENCE)
                .encode(value, Botan::OCTET_STRING)
                .encode(Botan::BigInt(actionFlagsValue(options)))
                .end_cons();
        });
}

KpBytes keywriterMinVersionValue()
{
    return derOf(
        [&](Botan::DER_Encoder& der)
        { der.start_cons(Botan::SEQUENCE).encode(bigEndian32(kKeywriterMinVersion), Botan::OCTET_STRING).end_cons(); });
}

KpBytes sizedOctetsValue(const KpBytes& data)
{
    return derOf([&](Botan::DER_Encoder& der)
                 { der.start_cons(Botan::SEQUENCE).encode(data, Botan::OCTET_STRING).encode(data.size()).end_cons(); });
}

// The size written is that of the ciphertext. The three byte strings have the same type and their
// lengths are not checked here, so swapped arguments would compile and encode.
KpBytes encryptedKeyFieldValue(const KpBytes& ciphertext, const KpBytes& iv, const KpBytes& randomString,
                               const KpFieldOptions& options)
{
    return derOf(
        [&](Botan::DER_Encoder& der)
        {
            der.start_cons(Botan::SEQUENCE)
                .encode(ciphertext, Botan::OCTET_STRING)
                .encode(iv, Botan::OCTET_STRING)
                .encode(randomString, Botan::OCTET_STRING)
                .encode(ciphertext.size())
                .encode(Botan::BigInt(actionFlagsValue(options)))
                .end_cons();
        });
}

// Unlike in encryptedKeyFieldValue, the size comes from the caller and not from the ciphertext.
KpBytes extendedOtpFieldValue(const KpBytes& ciphertext, const KpBytes& iv, const KpBytes& randomString,
                              const KpBytes& mask, uint32_t index, uint32_t size, const KpFieldOptions& options)
{
    return derOf(
        [&](Botan::DER_Encoder& der)
        {
            der.start_cons(Botan::SEQUENCE)
                .encode(ciphertext, Botan::OCTET_STRING)
                .encode(iv, Botan::OCTET_STRING)
                .encode(randomString, Botan::OCTET_STRING)
                .encode(mask, Botan::OCTET_STRING)
                .encode(size_t{index})
                .encode(size_t{size})
                .encode(Botan::BigInt(actionFlagsValue(options)))
                .end_cons();
        });
}

KpBytes bootSequenceValue(size_t imageSize)
{
    // A key-provisioning image (type 2) on the boot core with no options, loaded at address zero.
    return derOf(
        [&](Botan::DER_Encoder& der)
        {
            // The size_t braces select the INTEGER overload of encode, which also accepts bool.
            der.start_cons(Botan::SEQUENCE)
                .encode(size_t{2})
                .encode(size_t{0})
                .encode(size_t{0})
                .encode(bigEndian32(0), Botan::OCTET_STRING)
                .encode(imageSize)
                .end_cons();
        });
}

KpBytes imageIntegrityValue(const KpBytes& sha512)
{
    return derOf(
        [&](Botan::DER_Encoder& der) {
            der.start_cons(Botan::SEQUENCE)
                .encode(Botan::OID(kSha512Oid))
                .encode(sha512, Botan::OCTET_STRING)
                .end_cons();
        });
}

KpBytes publicKeyHash(const Botan::Public_Key& key)
{
    return hashOf("SHA-512", key.subject_public_key());
}

} // namespace cli
