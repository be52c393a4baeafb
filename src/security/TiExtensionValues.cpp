// The DER values of the TI extensions that the generator writes.
#include "security/TiCertificateGenerator.h"

#include <botan/bigint.h>
#include <botan/der_enc.h>

#include <stdexcept>

namespace {

using Bytes = TiCertificateGenerator::Bytes;

// Pairs of hexadecimal digits, each read by the standard conversion (leading digits of the pair).
Bytes hex_to_bytes(const std::string& hex)
{
    // Checked first so that substr yields full pairs. An empty string gives an empty vector, which
    // is then written as an OCTET STRING of length 0.
    if (hex.size() % 2 != 0)
        throw std::invalid_argument("Hex string must have even length");
    Bytes bytes;
    bytes.reserve(hex.size() / 2);
    // "0aff" becomes 0A FF. A pair with no leading digit makes std::stoi throw; the create
    // functions do not catch this, so it reaches their caller.
    for (size_t i = 0; i < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16) & 0xFF));
    return bytes;
}

// Signed fields go out as the unsigned 64-bit number of their sign-extended bit pattern.
Botan::BigInt signedInteger(int32_t value)
{
    // 5 stays 5, but -1 becomes 2^64 - 1, a positive INTEGER of nine content bytes, since DER puts
    // a zero byte before a leading 0xFF.
    return Botan::BigInt(static_cast<uint64_t>(static_cast<int64_t>(value)));
}

// Widening to 64 bits without sign keeps values with the top bit set positive: 0xA5000001 is
// written as that number.
Botan::BigInt unsignedInteger(uint32_t value)
{
    return Botan::BigInt(static_cast<uint64_t>(value));
}

// SHA512 has no case of its own; it shares the default with any value outside the enumeration.
Botan::OID hashOid(TiCertificateGenerator::HashType type)
{
    using S = TiCertificateGenerator::SHA_OIDs;
    switch (type)
    {
    case TiCertificateGenerator::SHA224: return Botan::OID(S::SHA224);
    case TiCertificateGenerator::SHA256: return Botan::OID(S::SHA256);
    case TiCertificateGenerator::SHA384: return Botan::OID(S::SHA384);
    default: return Botan::OID(S::SHA512);
    }
}

} // namespace

// Writes the five elements in the order in which TiCertificateParser::parseBootSequence reads
// them. Neither side labels the elements, so a change of order has to be made in both places.
Bytes TiCertificateGenerator::createBootSeqInner() const
{
    // The address goes out as four big-endian bytes, leading zeros included: 0x70001000 becomes 70
    // 00 10 00. octetStringToUint32 reads it back the same way.
    const Bytes address = {static_cast<uint8_t>(loadAddress >> 24), static_cast<uint8_t>(loadAddress >> 16),
                           static_cast<uint8_t>(loadAddress >> 8), static_cast<uint8_t>(loadAddress)};
    Bytes out;
    Botan::DER_Encoder(out)
        .start_cons(Botan::SEQUENCE)
        .encode(unsignedInteger(certificateType))
        .encode(unsignedInteger(bootCoreType))
        .encode(signedInteger(bootCoreOptions))
        .encode(address, Botan::OCTET_STRING)
        .encode(unsignedInteger(imageSize))
        .end_cons();
    return out;
}

// A SEQUENCE around a single INTEGER, the same shape as createCryptoUnlockInner gives. Only the
// extension's OID tells the two apart, not the value.
Bytes TiCertificateGenerator::createSwrvInner() const
{
    Bytes out;
    Botan::DER_Encoder(out)
        .start_cons(Botan::SEQUENCE)
        .encode(signedInteger(swrv))
        .end_cons();
    return out;
}

Bytes TiCertificateGenerator::createImageIntegrityInner() const
{
    Bytes out;
    Botan::DER_Encoder(out)
        .start_cons(Botan::SEQUENCE)
        .encode(hashOid(imageHashType))
        .encode(hex_to_bytes(imageHashHex), Botan::OCTET_STRING)
        .end_cons();
    return out;
}

// The random string written here sets how many bytes decryptBinary removes from the end of the
// decrypted image, so its length has to equal that of the string appended before encryption.
Bytes TiCertificateGenerator::createEncryptionInner() const
{
    Bytes out;
    Botan::DER_Encoder(out)
        .start_cons(Botan::SEQUENCE)
        .encode(hex_to_bytes(encryptionIvHex), Botan::OCTET_STRING)
        .encode(hex_to_bytes(encryptionRandomHex), Botan::OCTET_STRING)
        .encode(signedInteger(keyDerivationFlag))
        .encode(hex_to_bytes(encryptionSaltHex), Botan::OCTET_STRING)
        .end_cons();
    return out;
}

Bytes TiCertificateGenerator::createKeyDerivationInner() const
{
    Bytes out;
    Botan::DER_Encoder(out)
        .start_cons(Botan::SEQUENCE)
        .encode(hex_to_bytes(keyDerivationSaltHex), Botan::OCTET_STRING)
        .end_cons();
    return out;
}

// Only debugType comes from the generator's settings. The 64 zero bytes stand where parseDebugInfo
// reads uid, and the two zeros where it reads coreDebugEnable and coreDebugSecureEnable; they must
// stay, as the parser insists on four elements.
Bytes TiCertificateGenerator::createDebugInner() const
{
    Bytes out;
    Botan::DER_Encoder(out)
        .start_cons(Botan::SEQUENCE)
        .encode(Bytes(64, 0), Botan::OCTET_STRING)
        .encode(unsignedInteger(debugType))
        .encode(unsignedInteger(0))
        .encode(unsignedInteger(0))
        .end_cons();
    return out;
}

Bytes TiCertificateGenerator::createCryptoUnlockInner() const
{
    Bytes out;
    Botan::DER_Encoder(out)
        .start_cons(Botan::SEQUENCE)
        .encode(signedInteger(cryptoUnlockValue))
        .end_cons();
    return out;
}

// The INTEGER between the two OCTET STRINGs is the one parseFwEncryption stores as iterationCount.
Bytes TiCertificateGenerator::createFwEncryptionInner() const
{
    Bytes out;
    Botan::DER_Encoder(out)
        .start_cons(Botan::SEQUENCE)
        .encode(hex_to_bytes(fwIvHex), Botan::OCTET_STRING)
        .encode(signedInteger(fwKeyDerivationFlag))
        .encode(hex_to_bytes(fwSaltHex), Botan::OCTET_STRING)
        .end_cons();
    return out;
}

// Like the image integrity value, with the image size as a third element. parseImageIntegrity
// would therefore reject this value, and parseFwEncImageIntegrity would reject the two-element
// one.
Bytes TiCertificateGenerator::createFwEncImageIntegrityInner() const
{
    Bytes out;
    Botan::DER_Encoder(out)
        .start_cons(Botan::SEQUENCE)
        .encode(hashOid(fwImageHashType))
        .encode(hex_to_bytes(fwImageHashHex), Botan::OCTET_STRING)
        .encode(unsignedInteger(fwImageSize))
        .end_cons();
    return out;
}
