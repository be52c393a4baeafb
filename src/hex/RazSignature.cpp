/*
 * Verifies and creates the Base64 signatures of a container with Botan. Both directions load a
 * Base64 key, derive the scheme from the key's own algorithm and work on the message bytes as
 * given, so a signature fits only the exact text that was signed.
 */
#include "hex/SynchronizedRazIo.h"

#include <botan/auto_rng.h>
#include <botan/base64.h>
#include <botan/data_src.h>
#include <botan/pk_keys.h>
#include <botan/pkcs8.h>
#include <botan/pubkey.h>
#include <botan/x509_key.h>

namespace {

// The signature scheme a container uses for a key's algorithm; empty for any other algorithm.
std::string schemeFor(const std::string& algorithm)
{
    // Signing and verifying share these names; changing one makes existing signatures of that key
    // type fail.
    if (algorithm == "RSA")
        return "EMSA3(MD5)";
    if (algorithm == "Ed25519")
        return "Pure";
    return {};
}

} // namespace

// A malformed key, undecodable Base64 and a signature that does not match all give false; the
// caller cannot tell them apart.
bool SynchronizedRazIo::checkSignature(std::string_view message, const std::string& signature,
    const std::string& publicKey)
{
    try
    {
        const Botan::secure_vector<uint8_t> keyBytes = Botan::base64_decode(publicKey, true);
        const std::unique_ptr<Botan::Public_Key> key(
            Botan::X509::load_key(std::vector<uint8_t>(keyBytes.begin(), keyBytes.end())));
        const std::string scheme = schemeFor(key->algo_name());
        if (scheme.empty())
            return false;
        // The second argument lets the decoder skip white space, so wrapped Base64 is accepted.
        const Botan::secure_vector<uint8_t> signatureBytes = Botan::base64_decode(signature, true);
        Botan::PK_Verifier verifier(*key, scheme);
        return verifier.verify_message(reinterpret_cast<const uint8_t*>(message.data()), message.size(),
            signatureBytes.data(), signatureBytes.size());
    }
    catch (...)
    {
        return false;
    }
}

bool SynchronizedRazIo::createSignature(const std::string& message, std::string& signature,
    const std::string& privateKey)
{
    try
    {
        Botan::DataSource_Memory keySource(Botan::base64_decode(privateKey, true));
        const std::unique_ptr<Botan::Private_Key> key = Botan::PKCS8::load_key(keySource);
        const std::string scheme = schemeFor(key->algo_name());
        if (scheme.empty())
            return false;
        Botan::AutoSeeded_RNG rng;
        Botan::PK_Signer signer(*key, rng, scheme);
        const std::vector<uint8_t> signatureBytes =
            signer.sign_message(reinterpret_cast<const uint8_t*>(message.data()), message.size(), rng);
        // Assigned only after signing succeeded, so on failure the caller's `signature` keeps its
        // earlier content.
        signature = Botan::base64_encode(signatureBytes);
        return true;
    }
    catch (...)
    {
        return false;
    }
}
