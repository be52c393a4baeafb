/*
 * Works out which key signs and writes the answer back into the option map, where the
 * specification builder later reads it. A key file or a keyset yields the private key itself,
 * while a token yields only the provider, slot and id by which the key is reached. A fingerprint
 * from the user is normalised first; for a file or keyset it is a check on the key found, for a
 * token it is the search term. Each failure leaves its message in the command state and returns
 * false.
 */
#include "torvex/cli/SigningSpecs.h"

#include "torvex/cli/OptionValues.h"
#include "torvex/cli/SigningKeySet.h"
#include "torvex/cli/kpcert/Pkcs11KeyLookup.h"
#include "torvex/impl/Torvex.h"
#include "utils/KeysetSession.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/any.hpp>

#include <algorithm>
#include <iostream>

namespace cli {

namespace {

namespace po = boost::program_options;

// Adds `name` unless it is present: a given sign-pubkey-fp keeps its normalised form.
template <typename Value>
void addOptionValue(po::variables_map& options, const char* name, Value value)
{
    // The stored type is exactly Value, and readers must ask for that same type, for example
    // uint32_t for the slot, or the cast throws. The false marks the value as given, not as a
    // default.
    if (options.count(name) == 0)
        options.insert({name, po::variable_value(boost::any(std::move(value)), false)});
}

void printFileKeyWarning()
{
    // Standard error keeps the warning out of whatever the command prints on standard output.
    const std::string rule(80, '=');
    std::cerr << "\n"
              << rule << "\n"
              << "SECURITY WARNING: File-based private keys are not secure for production use.\n"
              << "Please use PKCS#11 with a hardware token or HSM (see Torvex manual for details).\n"
              << rule << "\n\n";
    std::cerr.flush();
}

// Colons removed, upper case; written back as the option's value.
std::string normaliseGivenFingerprint(po::variables_map& options)
{
    // Needs the option to be present, since at() below throws otherwise. As an example, "ab:cd:01"
    // becomes "ABCD01".
    std::string fingerprint = optionText(options, "sign-pubkey-fp");
    fingerprint.erase(std::remove(fingerprint.begin(), fingerprint.end(), ':'), fingerprint.end());
    boost::algorithm::to_upper(fingerprint);
    options.at("sign-pubkey-fp").value() = fingerprint;
    return fingerprint;
}

// Takes the key from a PEM file. A fingerprint is optional here: when given it must match the
// file's key, otherwise the computed SHA-256 one is recorded.
bool selectFileKey(RazCommandState& state, po::variables_map& options, bool fingerprintGiven,
                   const std::string& given)
{
    printFileKeyWarning();
    // The key must be hashed the way the user's fingerprint was, or the two could never match: 40
    // digits select SHA-1.
    const std::string hashName = fingerprintGiven ? fingerprintHashName(given) : "SHA-256";
    SecretText keyText;
    std::string fingerprint;
    if (!loadSignatureKeyFile(state, optionText(options, "sign-key-file"), keyText, fingerprint, hashName))
        return false;
    // Both sides are upper case without colons, so comparing the text is enough. The test comes
    // before the options are changed, so a wrong key is not recorded.
    if (fingerprintGiven && fingerprint != given)
        return razFail(state, "Public key does not match private key.");
    addOptionValue(options, "sign-pubkey-fp", fingerprint);
    addOptionValue(options, "sign-privkey", std::move(keyText));
    return true;
}

// Takes the key from the password-protected keyset, with the same fingerprint rules as a key file,
// and records it under the same option names, so later steps need not tell the two sources apart.
bool selectKeysetKey(RazCommandState& state, po::variables_map& options, bool fingerprintGiven,
                     const std::string& given)
{
    if (options.count("keyset-password") == 0)
        return razUsageError(state, "Please specify --keyset-password.");
    // Overwritten by signingKeySet on success; a --keyrev it does not know stops the command
    // before the keyset is opened.
    int keySet = kSecondaryKeySet;
    if (!signingKeySet(state, options, keySet))
        return false;
    const std::string hashName = fingerprintGiven ? fingerprintHashName(given) : "SHA-256";
    SecretText keyText;
    std::string fingerprint;
    std::string error;
    const std::string& password = options.at("keyset-password").as<std::string>();
    if (!loadSessionPrivateKey(optionText(options, "keyset"), password, keySet, hashName, keyText, fingerprint, error))
        return razFail(state, "Unable to open the keyset: " + error);
    if (fingerprintGiven && fingerprint != given)
        return razFail(state, "Public key fingerprint does not match the session key.");
    addOptionValue(options, "sign-pubkey-fp", fingerprint);
    addOptionValue(options, "sign-privkey", std::move(keyText));
    return true;
}

// The private key is not fetched: the fingerprint finds the public key on a token, and what is
// recorded is where that key lies. This is why the fingerprint is mandatory here, unlike in the
// other two branches.
bool selectTokenKey(RazCommandState& state, Torvex& engine, po::variables_map& options, const std::string& given)
{
    if (options.count("sign-pubkey-fp") == 0)
        return razUsageError(state, "Please specify --sign-pubkey-fp.");
    if (options.count("pkcs11-pin") == 0)
        return razUsageError(state, "Please specify --pkcs11-pin.");
    std::string providers;
    // A setting that cannot be read and an empty one are handled alike, since both leave the
    // lookup without a provider to search.
    if (engine.getSetting("pkcs11-providers", providers) != 0 || providers.empty())
        return razFail(state, "Please configure `pkcs11-providers` setting (see Torvex manual for details).");
    std::string module;
    uint32_t slot = 0;
    std::string keyId;
    std::string error;
    // The lookup's own reason is not shown: the message names what the user has to check.
    if (!findPkcs11PublicKey(providers, given, module, slot, keyId, error))
        return razFail(state, "Unable to find a PKCS#11 slot with requested signature key.");
    addOptionValue(options, "pkcs11-provider", module);
    addOptionValue(options, "pkcs11-slot", slot);
    addOptionValue(options, "pkcs11-id", keyId);
    return true;
}

} // namespace

// Checks conflicting options before anything is read or changed, then hands over to one source:
// file, keyset or, when neither is named, token.
bool selectSigningKey(RazCommandState& state, Torvex& engine, po::variables_map& options)
{
    const bool keyset = options.count("keyset") != 0;
    const bool keyFile = options.count("sign-key-file") != 0;
    if (keyset && keyFile)
        return razUsageError(state, "Please specify only one of --keyset or --sign-key-file.");
    if (optionSwitch(options, "encrypt") && !keyset)
        return razUsageError(state, "--encrypt takes its key from a keyset; please specify --keyset.");
    // Recorded before a branch adds a computed fingerprint under the same name; afterwards the map
    // could no longer tell what the user gave.
    const bool fingerprintGiven = options.count("sign-pubkey-fp") != 0;
    const std::string given = fingerprintGiven ? normaliseGivenFingerprint(options) : std::string();
    if (keyFile)
        return selectFileKey(state, options, fingerprintGiven, given);
    if (keyset)
        return selectKeysetKey(state, options, fingerprintGiven, given);
    return selectTokenKey(state, engine, options, given);
}

} // namespace cli
