/*
 * Runs one certificate from options to file: settles the options, gathers keys, has a
 * KpCertificateBuilder make the bytes, parses them back for the explanation and creates the file.
 * MkkpcertRun carries the checked options through the steps, and each step reports failure by a
 * message in the shared AuthoringStateRecord and a false return that ends the run. Signing keys
 * come either from the keyset as bytes or from PKCS#11 tokens as borrowed pointers, while
 * encryption keys come from the keyset. The tokens must outlive the builder that signs with them.
 * The output path is touched last, so an earlier failure leaves nothing there.
 */
#include "torvex/cli/MkkpcertCommand.h"

#include "security/Pkcs11Token.h"
#include "security/seccfg/SecurityExplanationReport.h"
#include "torvex/cli/MkkpcertOptions.h"
#include "torvex/cli/OptionValues.h"
#include "torvex/cli/kpcert/KpCertificateBuilder.h"
#include "torvex/cli/kpcert/KpExplanation.h"
#include "torvex/cli/kpcert/Pkcs11KeyLookup.h"
#include "torvex/impl/Torvex.h"
#include "utils/BoundedFile.h"
#include "utils/KeysetSession.h"
#include "utils/SecretBuffers.h"

#include <boost/format.hpp>

#include <cerrno>
#include <iostream>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace cli {

namespace po = boost::program_options;

namespace {

using Bytes = std::vector<uint8_t>;

// Leaves exitStatus as it is: 1 from the start of readMkkpcertOptions, unless a caller has set 2
// before failing.
bool failWith(AuthoringStateRecord& state, std::string message)
{
    state.message = std::move(message);
    return false;
}

// The text goes in as an argument and not as part of the format, so a percent sign in a path or an
// error is printed unchanged. The format needs exactly the one placeholder %1%.
std::string wrapped(const char* format, const std::string& text)
{
    return (boost::format(format) % text).str();
}

// The keyset's material that the run takes from it: signing keys no fingerprint names, and SMEK and BMEK
// when the keys list programs them.
struct KeysetMaterial
{
    // Each member stays empty when the run does not take that key from the keyset, and is handed
    // to the builder empty.
    SecretBytes secondary;
    SecretBytes backup;
    SecretBytes smek;
    SecretBytes bmek;
};

// Gets one key set's private key as Base64 text and decodes it into `key`. decodeSecretBase64
// reports bad text by throwing, which is turned here into the same false and `error` that a failed
// load gives, so readKeyset has one kind of failure to handle. The fingerprint is not used.
bool readSigningKey(const MkkpcertRun& run, int keySet, SecretBytes& key, std::string& error)
{
    SecretText pkcs8Base64;
    std::string fingerprint;
    if (!loadSessionPrivateKey(run.keysetPath, run.keysetPassword, keySet, "SHA-256", pkcs8Base64, fingerprint, error))
        return false;
    try
    {
        key = decodeSecretBase64(pkcs8Base64, "the signing key");
        return true;
    }
    catch (const std::exception& exception)
    {
        error = exception.what();
        return false;
    }
}

// Loads just the keys this run needs, so a keyset is not asked for a Backup key that --keys leaves
// out or for a signing key held on a token.
bool readKeyset(AuthoringStateRecord& state, const MkkpcertRun& run, KeysetMaterial& keys)
{
    // checkKeySources has already refused an empty path for a run that needs a keyset key, so
    // nothing required is skipped here.
    if (run.keysetPath.empty())
        return true;
    std::string error;
    if (run.secondaryFromKeyset() && !readSigningKey(run, kSecondaryKeySet, keys.secondary, error))
        return failWith(state, wrapped("Unable to read the Secondary Manufacturer key: %1%.", error));
    if (run.backupFromKeyset() && !readSigningKey(run, kBackupKeySet, keys.backup, error))
        return failWith(state, wrapped("Unable to read the Backup Manufacturer key: %1%.", error));
    if (!run.needsEncryptionKeys())
        return true;
    // SMEK is read from the Secondary key set and BMEK from the Backup one. The first failure
    // stops the condition, so `error` belongs to the key that failed.
    if ((run.hasKey("smek") &&
            !loadSessionEncryptionKey(run.keysetPath, run.keysetPassword, kSecondaryKeySet, keys.smek, error)) ||
        (run.hasKey("bmek") &&
            !loadSessionEncryptionKey(run.keysetPath, run.keysetPassword, kBackupKeySet, keys.bmek, error)))
        return failWith(state, wrapped("Unable to read a Manufacturer encryption key: %1%.", error));
    return true;
}

// The signing keys held on tokens. A Backup key on the Secondary key's module and slot shares its token;
// declared in this order, the second token is released before the first.
struct TokenKeys
{
    std::unique_ptr<Pkcs11Token> first;
    std::unique_ptr<Pkcs11Token> second;
    // Borrowed from the tokens above, which own the key objects. A null `secondary` means that
    // signing uses the keyset; a null `backup` beside a set `secondary` means that no Backup key
    // is programmed.
    Botan::Private_Key* secondary = nullptr;
    Botan::Private_Key* backup = nullptr;
};

// Finds both keys before opening a token, so an unknown fingerprint fails before the PIN is used.
// On success `tokens` owns what was opened and points to the keys in it.
bool openTokenKeys(AuthoringStateRecord& state, Torvex& engine, const MkkpcertRun& run, std::ostream& err,
                   TokenKeys& tokens)
{
    // A Backup fingerprint without a Secondary one was refused by checkKeySources, so no token is
    // needed at all here.
    if (run.secondaryFingerprint.empty())
        return true;
    TokenKeyLocation secondary;
    TokenKeyLocation backup;
    std::string error;
    if (!locateTokenKey(engine, run.secondaryFingerprint, secondary, error))
        return failWith(state, wrapped("Unable to find the Secondary Manufacturer key: %1%.", error));
    if (!run.backupFingerprint.empty() && !locateTokenKey(engine, run.backupFingerprint, backup, error))
        return failWith(state, wrapped("Unable to find the Backup Manufacturer key: %1%.", error));

    err << "Opening the Manufacturer keys on their token..." << '\n';
    err.flush();
    // One PIN serves both tokens when the keys lie on different ones.
    const Botan::secure_vector<uint8_t> pin(run.pin.begin(), run.pin.end());
    tokens.first = std::make_unique<Pkcs11Token>();
    if (!tokens.first->open(secondary.modulePath, secondary.slot, pin, error) ||
        !tokens.first->addKey(secondary.keyId, error))
        return failWith(state, wrapped("Unable to open the Secondary Manufacturer key: %1%.", error));
    // This pointer is to the key object and not to its place in `keys`, so adding the Backup key
    // to the same token later leaves it valid.
    tokens.secondary = tokens.first->keys.front().get();
    if (run.backupFingerprint.empty())
        return true;

    // Keys at the same module and slot share one open token. With the Secondary key in slot 0 and
    // the Backup key in slot 1 of one module, the slots differ and a second token is opened.
    Pkcs11Token* holder = tokens.first.get();
    if (backup.modulePath != secondary.modulePath || backup.slot != secondary.slot)
    {
        tokens.second = std::make_unique<Pkcs11Token>();
        holder = tokens.second.get();
        if (!holder->open(backup.modulePath, backup.slot, pin, error))
            return failWith(state, wrapped("Unable to open the Backup Manufacturer key: %1%.", error));
    }
    if (!holder->addKey(backup.keyId, error))
        return failWith(state, wrapped("Unable to open the Backup Manufacturer key: %1%.", error));
    // The key just added is the last one, whether the holder is the shared token or the second
    // one.
    tokens.backup = holder->keys.back().get();
    return true;
}

// Passes the plain values and the protect and override choices of each field to the builder.
void applyFields(KpCertificateBuilder& builder, const MkkpcertRun& run)
{
    const auto key = [&](const char* name) { return keyFieldOptions(run.protect, run.override, run.keys, name); };
    const auto field = [&](const char* name) { return fieldOptions(run.protect, run.override, name); };
    // A field whose option was not given gets default field options, even if --protect or
    // --override names it. The key count, key revision and software revisions have no such test,
    // since their defaults are programmed as values.
    const auto fieldIf = [&](bool wasGiven, const char* name) { return wasGiven ? field(name) : KpFieldOptions(); };
    builder.setSigningAlgorithm(run.signingScheme);
    builder.setKeyFieldOptions(key("smpk"), key("smek"), key("bmpk"), key("bmek"));
    builder.setKeyCount(run.keyCount, field("keycnt"));
    builder.setKeyRevision(run.keyRevision, field("keyrev"));
    builder.setSoftwareRevisions(run.srSbl, run.srHsmrt, run.srApp, run.srSsu);
    builder.setSoftwareRevisionOptions(field("sr-sbl"), field("sr-hsmrt"), field("sr-app"), field("sr-ssu"));
    builder.setManufacturerSpecificValue(run.msv, fieldIf(run.msvGiven, "msv"));
    builder.setKeyOptions(run.mpkOptions, fieldIf(run.mpkOptionsGiven, "mpk-opt"), run.mekOptions,
                          fieldIf(run.mekOptionsGiven, "mek-opt"));
}

// The two sources are not mixed: checkKeySources makes both signing keys come from tokens or both
// from the keyset, so the Secondary pointer alone decides.
bool setSigningKeys(KpCertificateBuilder& builder, const KeysetMaterial& keys, const TokenKeys& tokens)
{
    if (tokens.secondary)
        return builder.setTokenSigningKeys(tokens.secondary, tokens.backup);
    return builder.setSigningKeyBytes(keys.secondary, keys.backup);
}

// Feeds the builder and has it sign. An input file that cannot be read gets its own message; a
// value the builder refuses is reported with the builder's text, fetched at the moment of failure.
bool buildCertificate(AuthoringStateRecord& state, const po::variables_map& options, const MkkpcertRun& run,
                      const KeysetMaterial& keys, const TokenKeys& tokens, const Bytes& tiFek,
                      KpCertificateBuilder& builder)
{
    const auto builderFailure = [&] { return failWith(state, builder.getMessage()); };
    if (!builder.setTiFek(tiFek) || !setSigningKeys(builder, keys, tokens) ||
        !builder.setEncryptionKeys(keys.smek, keys.bmek))
        return builderFailure();
    if (options.count("aes256"))
    {
        const std::string path = optionText(options, "aes256");
        SecretBytes secret;
        // The read is limited to kKeyFileBytes, and any outcome but Read ends the run.
        if (boundedfile::readFile(path, boundedfile::kKeyFileBytes, secret) != boundedfile::Outcome::Read)
            return failWith(state, wrapped("Unable to read %1%.", path));
        if (!builder.setPayloadKey(secret))
            return builderFailure();
    }
    if (options.count("test-vectors"))
    {
        KpTestVectors vectors;
        std::string error;
        if (!readTestVectors(optionText(options, "test-vectors"), vectors, error))
            return failWith(state, wrapped("Unable to read the test vectors: %1%.", error));
        if (!builder.setTestVectors(vectors))
            return builderFailure();
    }
    applyFields(builder, run);
    // Index, size and payload were typed by the user, so a refusal here counts as a usage error
    // with status 2, unlike the other builder failures, which keep 1.
    if (!run.extOtp.empty() &&
        !builder.setExtendedOtp(run.extOtp, run.extOtpIndex, run.extOtpSize, run.extOtpProtect,
                                fieldOptions(run.protect, run.override, "ext-otp")))
    {
        state.exitStatus = 2;
        return builderFailure();
    }
    if (builder.build())
        return true;
    // Sets state.message first, because the test below searches that text.
    builderFailure();
    // A token that wants its PIN again for the second signature of a key refuses with the layer's text.
    if (tokens.secondary && state.message.find("PKCS11") != std::string::npos)
        state.message += " Each Manufacturer key signs twice here, so a token that asks for the PIN before every "
                         "signature refuses the second; give the key a PIN policy that covers a session.";
    return false;
}

// Creates the certificate exclusively: whatever appeared at the path since the options were checked stays
// as it is, and a failed write removes only the file made here.
bool writeCertificate(AuthoringStateRecord& state, const std::string& path, const Bytes& certificate)
{
    // O_EXCL makes the test for an existing path and the creation one step, which the earlier
    // check of the options cannot do. Mode 0600 gives access to the owner alone.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return failWith(state, errno == EEXIST ? existingCertificateMessage(path) : wrapped("Unable to write %1%.", path));
    size_t written = 0;
    bool ok = true;
    // write may take fewer bytes than asked. If 1000 of 3000 bytes are written, the next call
    // starts at offset 1000 with 2000 left. An interrupted call is repeated, while a count of zero
    // ends the loop as a failure instead of spinning.
    while (ok && written < certificate.size())
    {
        const ssize_t count = ::write(fd, certificate.data() + written, certificate.size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        ok = count > 0;
        if (ok)
            written += static_cast<size_t>(count);
    }
    // close stands first so that it runs even after a failed write; its own error also counts,
    // since it can report data that was not stored.
    ok = (::close(fd) == 0) && ok;
    if (!ok)
    {
        ::unlink(path.c_str());
        return failWith(state, wrapped("Unable to write %1%.", path));
    }
    return true;
}

} // namespace

// A setting that cannot be read and one that is empty give different errors, so the user can tell
// a failure from missing configuration.
bool locateTokenKey(Torvex& engine, const std::string& fingerprint, TokenKeyLocation& location, std::string& error)
{
    std::string providers;
    if (engine.getSetting("pkcs11-providers", providers) != 0)
    {
        error = "the pkcs11-providers setting cannot be read";
        return false;
    }
    if (providers.empty())
    {
        error = "no PKCS#11 provider is configured; see the pkcs11-providers setting";
        return false;
    }
    location.slot = 0;
    return findPkcs11PublicKey(providers, fingerprint, location.modulePath, location.slot, location.keyId, error);
}

// Returns true only after the file is written and closed; exitStatus becomes 0 at that point and
// not before.
bool runMkkpcert(AuthoringStateRecord& state, Torvex& engine, const po::variables_map& options, std::ostream& err,
                 const std::function<void()>& beforeWrite)
{
    MkkpcertRun run;
    if (!readMkkpcertOptions(state, options, run))
        return false;
    KeysetMaterial keys;
    if (!readKeyset(state, run, keys))
        return false;
    Bytes tiFek;
    if (boundedfile::readFile(run.tiFekPath, boundedfile::kKeyFileBytes, tiFek) != boundedfile::Outcome::Read)
        return failWith(state, wrapped("Unable to read %1%.", run.tiFekPath));
    // Declared before the builder, which borrows the token keys, so the tokens close after it.
    TokenKeys tokens;
    if (!openTokenKeys(state, engine, run, err, tokens))
        return false;

    // Only the finished bytes leave this block: the builder ends with it, while the tokens it
    // borrowed from are still open.
    Bytes certificate;
    {
        KpCertificateBuilder builder;
        if (!buildCertificate(state, options, run, keys, tokens, tiFek, builder))
            return false;
        certificate = builder.getCertificate();
    }
    SecurityExplanation explanation;
    std::string error;
    // Parsing the bytes also checks them: a certificate that cannot be explained is never written.
    if (!explainKpCertificate(certificate, false, explanation, error))
        return failWith(state, wrapped("The certificate does not parse: %1%.", error));
    if (beforeWrite)
        beforeWrite();
    if (!writeCertificate(state, run.certificatePath, certificate))
        return false;
    err << explanationToText(explanation) << '\n' << wrapped("Created %1%.", run.certificatePath) << '\n';
    err.flush();
    state.exitStatus = 0;
    return true;
}

// Runs with standard error for its lines and no hook before the write.
bool runMkkpcert(AuthoringStateRecord& state, Torvex& engine, const po::variables_map& options)
{
    return runMkkpcert(state, engine, options, std::cerr, nullptr);
}

} // namespace cli
