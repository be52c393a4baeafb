// The signing key of the generator, from a signing specification. The PIN and the inline key never
// appear in a message.
#include "security/TiCertificateGenerator.h"

#include "security/Pkcs11Token.h"
#include "utils/Pkcs11Utils.h"

#include <botan/data_src.h>
#include <botan/pkcs8.h>

namespace {

// Loader messages may quote a piece of their input (for example an invalid Base64 character); the input
// here is a secret key, so quoted text is dropped.
std::string withoutQuotedText(const std::string& message)
{
    std::string result;
    bool quoted = false;
    for (const char c : message)
    {
        if (c == '\'')
        {
            if (!quoted)
                result += "(hidden)";
            quoted = !quoted;
            continue;
        }
        if (!quoted)
            result += c;
    }
    return result;
}

} // namespace

void TiCertificateGenerator::cleanupPkcs11()
{
    pkcs11Key = nullptr;
    usingPkcs11 = false;
    if (pkcs11Token)
        pkcs11Token->close();
    pkcs11Token.reset();
}

bool TiCertificateGenerator::setSigningSpec(const std::string& specification)
{
    cleanupPkcs11();
    SigningKeyConfig config;
    std::string reason;
    if (!deserializeConfig(specification, config, reason))
    {
        lastError = "Failed to deserialize signing spec: " + reason + ".";
        return false;
    }

    if (config.key)
    {
        static const char begin[] = "-----BEGIN PRIVATE KEY-----\n";
        static const char end[] = "\n-----END PRIVATE KEY-----\n";
        Botan::secure_vector<uint8_t> pem(begin, begin + sizeof begin - 1);
        pem.insert(pem.end(), config.key->begin(), config.key->end());
        pem.insert(pem.end(), end, end + sizeof end - 1);
        try
        {
            Botan::DataSource_Memory source(pem);
            directKey = Botan::PKCS8::load_key(source);
            return true;
        }
        catch (const std::exception& e)
        {
            lastError = "Failed to load direct key: " + withoutQuotedText(e.what()) + ".";
            return false;
        }
    }

    if (!config.provider || !config.slot || !config.pin || !config.id)
    {
        lastError = "No valid signing key configuration provided.";
        return false;
    }
    try
    {
        pkcs11Token = std::make_unique<Pkcs11Token>();
        std::string error;
        if (!pkcs11Token->open(*config.provider, *config.slot, *config.pin, error))
        {
            lastError = "Unable to open the token: " + error + ".";
            cleanupPkcs11();
            return false;
        }
        if (!pkcs11Token->addKey(*config.id, error))
        {
            lastError = "Unable to read the signing key: " + error + ".";
            cleanupPkcs11();
            return false;
        }
        pkcs11Key = pkcs11Token->keys.front().get();
        usingPkcs11 = true;
        return true;
    }
    catch (const std::exception& e)
    {
        lastError = "PKCS#11 initialization failed: " + std::string(e.what()) + ".";
        cleanupPkcs11();
        return false;
    }
}
