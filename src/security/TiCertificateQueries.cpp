// Questions about the certificate's key and signature. None of them throws.
#include "security/TiCertificateParser.h"

#include <botan/hash.h>
#include <botan/hex.h>
#include <botan/oids.h>
#include <botan/pk_keys.h>

#include <algorithm>
#include <cctype>

bool TiCertificateParser::subjectPublicKeyInfo(Bytes& spki) const
{
    if (!certificate)
        return false;
    try
    {
        // The loaded key is dropped at once; loading it just proves that the encoded key is usable
        // before its bytes are handed out.
        if (!certificate->load_subject_public_key())
            return false;
        spki = certificate->subject_public_key_info();
        return true;
    }
    catch (...)
    {
        return false;
    }
}

// True shows that the certificate is signed by the key it carries, not who owns that key. The
// fingerprint overload adds that link.
bool TiCertificateParser::verifySignature() const
{
    if (!certificate)
        return false;
    try
    {
        const std::unique_ptr<Botan::Public_Key> key = certificate->load_subject_public_key();
        return key && certificate->check_signature(*key);
    }
    catch (...)
    {
        return false;
    }
}

// Borrows the key for the call; ownership stays with the caller.
bool TiCertificateParser::verifySignature(const Botan::Public_Key* key) const
{
    if (key == nullptr || !certificate)
        return false;
    try
    {
        return certificate->check_signature(*key);
    }
    catch (...)
    {
        return false;
    }
}

bool TiCertificateParser::verifySignature(const std::string& expectedFingerprint) const
{
    Bytes spki;
    if (!subjectPublicKeyInfo(spki))
        return false;
    std::string cleaned;
    // Separators go and letters become lower case, so "AB:CD-12" turns into "abcd12". The cast
    // matters because tolower is undefined for negative char values.
    for (const char c : expectedFingerprint)
        if (c != ' ' && c != '-' && c != ':')
            cleaned += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string hashName;
    // The digit count selects the hash: 40 digits are the 20 bytes of SHA-1, 64 are the 32 bytes
    // of SHA-256.
    if (cleaned.size() == 40)
        hashName = "SHA-1";
    else if (cleaned.size() == 64)
        hashName = "SHA-256";
    else
        return false;
    try
    {
        const auto hash = Botan::HashFunction::create_or_throw(hashName);
        hash->update(spki);
        // The false argument asks for lower-case digits, to match the cleaned text.
        if (Botan::hex_encode(hash->final(), false) != cleaned)
            return false;
    }
    catch (...)
    {
        return false;
    }
    // A matching key is not enough; the signature must also hold under it.
    return verifySignature();
}

std::string TiCertificateParser::getPublicKeyFingerprint() const
{
    if (!certificate)
        return "N/A";
    const std::string fingerprint = getPublicKeyHash("SHA-256");
    return fingerprint.empty() ? "Error computing fingerprint" : fingerprint;
}

std::string TiCertificateParser::getSigningAlgorithm() const
{
    if (!certificate)
        return "N/A";
    try
    {
        const Botan::OID& oid = certificate->signature_algorithm().get_oid();
        const std::string name = Botan::OIDS::oid2str_or_empty(oid);
        // An algorithm without a registered name is shown by its dotted identifier.
        return name.empty() ? oid.to_string() : name;
    }
    catch (...)
    {
        return "Unknown";
    }
}

std::string TiCertificateParser::getPublicKeyHash(const std::string& hashName) const
{
    Bytes spki;
    if (!subjectPublicKeyInfo(spki))
        return "";
    try
    {
        // An unknown hash name gives null here rather than an exception, and the caller gets an
        // empty string.
        const auto hash = Botan::HashFunction::create(hashName);
        if (!hash)
            return "";
        hash->update(spki);
        // Upper-case digits without separators; verifySignature accepts a SHA-256 result as its
        // fingerprint because it lowers the case first.
        return Botan::hex_encode(hash->final());
    }
    catch (...)
    {
        return "";
    }
}
