// The signing keys of keysets: generation by algorithm name and their stored PKCS#8 form.
#include "utils/KeysetSession.h"

#include <botan/der_enc.h>
#include <botan/ec_group.h>
#include <botan/ecdsa.h>
#include <botan/pkcs8.h>
#include <botan/rsa.h>

#include <algorithm>

namespace {

constexpr size_t kRsaBits = 4096;
constexpr size_t kRsaExponent = 65537;
constexpr size_t kPemLineLength = 64;

struct KeyAlgorithm
{
    const char* name;
    const char* curve; // none for RSA
};

constexpr KeyAlgorithm kKeyAlgorithms[] = {
    {"rsa4k", nullptr},
    {"secp256r1", "secp256r1"},
    {"secp384r1", "secp384r1"},
    {"secp521r1", "secp521r1"},
    {"brainpool512", "brainpool512r1"},
};

} // namespace

const std::vector<std::string>& supportedKeyAlgorithms()
{
    static const std::vector<std::string> names = [] {
        std::vector<std::string> list;
        for (const KeyAlgorithm& algorithm : kKeyAlgorithms)
            list.emplace_back(algorithm.name);
        return list;
    }();
    return names;
}

std::unique_ptr<Botan::Private_Key> generateSigningKey(const std::string& algorithm,
    Botan::RandomNumberGenerator& random, std::string& error)
{
    const auto* found = std::find_if(std::begin(kKeyAlgorithms), std::end(kKeyAlgorithms),
        [&](const KeyAlgorithm& known) { return algorithm == known.name; });
    if (found == std::end(kKeyAlgorithms))
    {
        error = "unsupported signing algorithm '" + algorithm + "'";
        return nullptr;
    }
    if (!found->curve)
        return std::make_unique<Botan::RSA_PrivateKey>(random, kRsaBits, kRsaExponent);
    return std::make_unique<Botan::ECDSA_PrivateKey>(random, Botan::EC_Group(found->curve));
}

SecretBytes encodeEcPrivateKeyPkcs8(const Botan::EC_PrivateKey& key)
{
    const Botan::EC_Group& group = key.domain();
    const SecretBytes scalar = Botan::BigInt::encode_1363(key.private_value(), group.get_order_bytes());
    const std::vector<uint8_t> point = key.public_point().encode(Botan::PointGFp::UNCOMPRESSED);

    // clang-format off
    SecretBytes ecPrivateKey;
    Botan::DER_Encoder(ecPrivateKey)
        .start_cons(Botan::SEQUENCE)
            .encode(static_cast<size_t>(1))
            .encode(scalar, Botan::OCTET_STRING)
            .start_cons(Botan::ASN1_Tag(1), Botan::ASN1_Tag(Botan::CONSTRUCTED | Botan::CONTEXT_SPECIFIC))
                .encode(point, Botan::BIT_STRING)
            .end_cons()
        .end_cons();

    const Botan::AlgorithmIdentifier algorithm(key.get_oid(), group.DER_encode(Botan::EC_DOMPAR_ENC_OID));
    SecretBytes privateKeyInfo;
    Botan::DER_Encoder(privateKeyInfo)
        .start_cons(Botan::SEQUENCE)
            .encode(static_cast<size_t>(0))
            .encode(algorithm)
            .encode(ecPrivateKey, Botan::OCTET_STRING)
        .end_cons();
    // clang-format on
    return privateKeyInfo;
}

SecretBytes encodePrivateKeyInfo(const Botan::Private_Key& key)
{
    if (const auto* ec = dynamic_cast<const Botan::EC_PrivateKey*>(&key))
        return encodeEcPrivateKeyPkcs8(*ec);
    return Botan::PKCS8::BER_encode(key);
}

SecretText encodePrivateKeyValue(const Botan::Private_Key& key)
{
    const SecretBytes der = encodePrivateKeyInfo(key);
    const SecretText body = encodeSecretBase64(der.data(), der.size());
    SecretText pem = "-----BEGIN PRIVATE KEY-----\n";
    for (size_t line = 0; line < body.size(); line += kPemLineLength)
    {
        pem.append(body, line, kPemLineLength);
        pem += '\n';
    }
    pem += "-----END PRIVATE KEY-----\n";
    return encodeSecretBase64(reinterpret_cast<const uint8_t*>(pem.data()), pem.size());
}
