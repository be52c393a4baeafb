/*
 * Turns an RSA key file into the two values the signing options need: the key as Base64 text and
 * the fingerprint of its public half. The PEM body is decoded, wrapped as PKCS#8 and loaded by
 * Botan, which both checks the key and computes the fingerprint. Exceptions from these steps end
 * as a message in the command state.
 */
#include "torvex/cli/SigningSpecs.h"

#include "utils/BoundedFile.h"

#include <botan/asn1_oid.h>
#include <botan/data_src.h>
#include <botan/der_enc.h>
#include <botan/pem.h>
#include <botan/pk_keys.h>
#include <botan/pkcs8.h>

#include <boost/algorithm/string/case_conv.hpp>

#include <algorithm>
#include <sys/stat.h>

namespace cli {

namespace {

// PKCS#8 PrivateKeyInfo around a PKCS#1 RSAPrivateKey.
SecretBytes wrapRsaPrivateKey(const SecretBytes& pkcs1)
{
    // The RSA algorithm identifier carries an explicit NULL parameter, as the PKCS#1 standard
    // requires, instead of leaving the field out.
    const Botan::AlgorithmIdentifier rsaEncryption(Botan::OID::from_string("RSA"),
                                                   Botan::AlgorithmIdentifier::USE_NULL_PARAM);
    // Field order matters to a PKCS#8 reader: version 0, the algorithm, then the PKCS#1 bytes as
    // they are inside an OCTET STRING.
    return Botan::DER_Encoder()
        .start_cons(Botan::SEQUENCE)
        .encode(static_cast<size_t>(0))
        .encode(rsaEncryption)
        .encode(pkcs1, Botan::OCTET_STRING)
        .end_cons()
        .get_contents();
}

} // namespace

std::string fingerprintHashName(const std::string& fingerprint)
{
    // A SHA-1 hash has 20 bytes: written in pairs with 19 colons it is 59 characters, and 40
    // remain here. Only the length is looked at, so a mistyped one falls to SHA-256 and shows up
    // later as a mismatch.
    std::string plain = fingerprint;
    plain.erase(std::remove_if(plain.begin(), plain.end(), [](char c) { return c == ':' || c == ' '; }),
                plain.end());
    return plain.size() == 40 ? "SHA-1" : "SHA-256";
}

bool loadSignatureKeyFile(RazCommandState& state, const std::string& path, SecretText& keyText,
                          std::string& fingerprint, const std::string& hashName)
{
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0)
        return razFail(state, "Signature key file not found.");
    SecretText content;
    if (boundedfile::readFile(path, boundedfile::kKeyFileBytes, content) != boundedfile::Outcome::Read)
        return razFail(state, "Unable to read signature key file.");
    if (content.empty())
        return razFail(state, "Signature key file is empty.");
    try
    {
        Botan::DataSource_Memory pem(reinterpret_cast<const uint8_t*>(content.data()), content.size());
        // Throws for another label, such as "PRIVATE KEY", so a file that is already PKCS#8 ends
        // in the handler below.
        const SecretBytes pkcs1 = Botan::PEM_Code::decode_check_label(pem, "RSA PRIVATE KEY");
        const SecretBytes privateKeyInfo = wrapRsaPrivateKey(pkcs1);
        Botan::DataSource_Memory der(privateKeyInfo);
        const std::unique_ptr<Botan::Private_Key> key = Botan::PKCS8::load_key(der);
        if (!key)
            return razFail(state, "Failed to load private key.");
        std::string digest = key->fingerprint_public(hashName);
        // Brought to the form of a normalised user fingerprint, because callers compare the two as
        // plain text.
        digest.erase(std::remove(digest.begin(), digest.end(), ':'), digest.end());
        boost::algorithm::to_upper(digest);
        // Set only once the key has loaded and been hashed, so the failures above leave the
        // caller's strings untouched.
        keyText = encodeSecretBase64(privateKeyInfo.data(), privateKeyInfo.size());
        fingerprint = digest;
        return true;
    }
    catch (const std::exception& e)
    {
        return razFail(state, std::string("Error processing signature key: ") + e.what());
    }
    catch (...)
    {
        return razFail(state, "Unknown error processing signature key.");
    }
}

} // namespace cli
