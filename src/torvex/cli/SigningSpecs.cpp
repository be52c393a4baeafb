/*
 * Builds the JSON that describes how an image is signed and, on request, encrypted, from options
 * in which the signing key has already been chosen. The signing part is made once and used twice:
 * nested in the certificate specification and, if the caller wants it, written out alone. Objects
 * that hold a key or a PIN are created on wiping storage, and a new field with a secret should
 * follow that pattern. For encryption the keyset is opened again to fetch the matching symmetric
 * key.
 */
#include "torvex/cli/SigningSpecs.h"

#include "torvex/cli/OptionValues.h"
#include "torvex/cli/SigningKeySet.h"
#include "utils/KeysetSession.h"

#include <boost/json/object.hpp>

#include <cstdint>

namespace cli {

namespace {

namespace po = boost::program_options;

// The keyset's SMEK or BMEK; false with the reason (never the key) in `error`.
bool readEncryptionKey(const po::variables_map& options, const std::string& name, SecretBytes& key,
                       std::string& error)
{
    try
    {
        SessionKeys keys;
        SecretText value;
        // The short circuit keeps keyValue from running on keys that were not unlocked. Both calls
        // get `error` to fill, so nothing is added here.
        if (!KeysetSession::unlockKeys(optionText(options, "keyset"),
                                       options.at("keyset-password").as<std::string>(), keys, error) ||
            !KeysetSession::keyValue(keys, name, value, error))
            return false;
        // The label passed along names the key and not its value, so it can appear in an error
        // text.
        key = decodeSecretBase64(value, "key '" + name + "'");
        // A 32-byte key is 44 characters of Base64; a 16-byte one decodes well but is turned down
        // here.
        if (key.size() != kSessionEncryptionKeyBytes)
        {
            error = "session key '" + name + "' is not a 32-byte AES-256 key";
            return false;
        }
        return true;
    }
    catch (const std::exception& e)
    {
        error = std::string("error reading session: ") + e.what();
    }
    catch (...)
    {
        error = "unknown error reading session";
    }
    return false;
}

// Copies the text straight into a JSON string on wiping storage; the storage has to be named, or
// the default one would hold the secret.
boost::json::string secretString(const SecretText& text)
{
    return boost::json::string(std::string_view(text.data(), text.size()), wipingJsonStorage());
}

// The presence of sign-privkey decides the form: {"key": ...} for a file or keyset, otherwise
// {"pkcs11": {...}}. The second form relies on the token options being set, as at() throws for a
// missing one.
boost::json::object signingSpecification(const po::variables_map& options)
{
    boost::json::object spec(wipingJsonStorage());
    const auto privateKey = options.find("sign-privkey");
    if (privateKey != options.end())
    {
        // Cast to a reference, so no further copy of the private key is made. It must name
        // SecretText, the type under which the key was stored.
        spec["key"] = secretString(boost::any_cast<const SecretText&>(privateKey->second.value()));
        return spec;
    }
    boost::json::object token(wipingJsonStorage());
    token["provider"] = optionText(options, "pkcs11-provider");
    const std::string& pin = options.at("pkcs11-pin").as<std::string>();
    token["pin"] = boost::json::string(pin, wipingJsonStorage());
    token["id"] = optionText(options, "pkcs11-id");
    token["slot"] = static_cast<uint64_t>(options.at("pkcs11-slot").as<uint32_t>());
    spec["pkcs11"] = std::move(token);
    return spec;
}

} // namespace

bool signingKeySet(RazCommandState& state, const po::variables_map& options, int& keySet)
{
    const std::string keyrev = optionText(options, "keyrev");
    // Absence is read from the count and not from an empty text, so an empty value typed by the
    // user is an error. Case matters too: "Backup" is refused.
    if (options.count("keyrev") == 0 || keyrev == "secondary" || keyrev == "1")
        keySet = kSecondaryKeySet;
    else if (keyrev == "backup" || keyrev == "2")
        keySet = kBackupKeySet;
    else
        return razUsageError(state, "Invalid --keyrev (secondary or backup).");
    return true;
}

bool buildSigningSpecs(RazCommandState& state, const po::variables_map& options, SecretText& certspec,
                       SecretText* signspec)
{
    boost::json::object certificate(wipingJsonStorage());
    certificate["sign-pubkey-fp"] = optionText(options, "sign-pubkey-fp");
    const boost::json::object signing = signingSpecification(options);
    // A copy, because `signing` is serialized by itself further down.
    certificate["signspec"] = boost::json::object(signing, wipingJsonStorage());
    certificate["integrity"] = true;
    // Left out altogether when not given, which differs from writing a zero.
    if (options.count("swrv") != 0)
        certificate["swrv"] = options.at("swrv").as<int32_t>();
    if (optionSwitch(options, "encrypt"))
    {
        int keySet = kSecondaryKeySet;
        // The same --keyrev picked the signing key, so the signing and encryption keys come from
        // one key set: Secondary gives smek, Backup gives bmek.
        if (!signingKeySet(state, options, keySet))
            return false;
        const std::string name = keySet == kBackupKeySet ? "bmek" : "smek";
        SecretBytes key;
        std::string error;
        if (!readEncryptionKey(options, name, key, error))
            return razFail(state, "Unable to read the encryption key from the keyset: " + error);
        boost::json::object keySpec(wipingJsonStorage());
        keySpec["key"] = secretString(encodeSecretBase64(key.data(), key.size()));
        boost::json::object encrypt(wipingJsonStorage());
        encrypt["module"] = "HEXSEC_aes_pkcs11";
        encrypt["spec"] = std::move(keySpec);
        certificate["encrypt"] = std::move(encrypt);
    }
    // Both results are written after the last step that returns false, so a refused request leaves
    // the caller's buffers as they were.
    if (signspec != nullptr)
        *signspec = serializeSecretJson(signing);
    certspec = serializeSecretJson(certificate);
    return true;
}

} // namespace cli
