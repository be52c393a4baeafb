/*
 * Creates a session file with two Manufacturer key sets, SMPK and BMPK, and prints their
 * fingerprints. runMkkeys checks the options before it touches the file system, refuses a path
 * that already exists, creates the file and reads both keys back before it reports success.
 * Creating and reading back go through the MkkeysKeysetOperations it is given; the shorter
 * overload supplies the standard ones and std::cerr. Failures are left as text and exit status in
 * the state record.
 */
#include "torvex/cli/MkkeysCommand.h"

#include "utils/KeysetSession.h"

#include <boost/algorithm/string/join.hpp>
#include <boost/format.hpp>

#include <algorithm>
#include <filesystem>
#include <iostream>

namespace cli {

namespace po = boost::program_options;

namespace {

constexpr char kFingerprintHash[] = "SHA-256";

// Returns false in every case, so a caller can record the failure and leave in one statement.
// Status 2 is used for bad options and 1 for failures with the file.
bool fail(AuthoringStateRecord& state, std::string message, int32_t status)
{
    state.message = std::move(message);
    state.exitStatus = status;
    return false;
}

// Null means the option is absent, which differs from one given with empty text. The pointer leads
// into the options map and is valid only as long as that map is unchanged.
const std::string* textOption(const po::variables_map& options, const char* name)
{
    const auto found = options.find(name);
    return found == options.end() ? nullptr : &found->second.as<std::string>();
}

// An exact comparison, so a different spelling or case is not accepted.
bool isSupported(const std::string& algorithm)
{
    const std::vector<std::string>& supported = supportedKeyAlgorithms();
    return std::find(supported.begin(), supported.end(), algorithm) != supported.end();
}

std::string invalidAlgorithmText(const char* option, const std::string& algorithm)
{
    return (boost::format("Invalid --%1% '%2%' (one of %3%).") % option % algorithm
        % boost::algorithm::join(supportedKeyAlgorithms(), ", "))
        .str();
}

} // namespace

MkkeysKeysetOperations MkkeysKeysetOperations::standard()
{
    // runMkkeys creates and reads keys through these two callables alone, so a caller can pass a
    // different pair.
    MkkeysKeysetOperations operations;
    operations.create = [](const std::string& path, const std::string& password, const std::string& name,
                            const std::string& smpkAlgorithm, const std::string& bmpkAlgorithm, std::string& error) {
        return generateSessionFile(path, password, name, smpkAlgorithm, bmpkAlgorithm, error);
    };
    operations.readBack = loadSessionPrivateKey;
    return operations;
}

std::string defaultKeysetName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const std::string component = slash == std::string::npos ? path : path.substr(slash + 1);
    // Cutting at the last dot would turn these two into an empty string and ".", so they are
    // returned whole.
    if (component == "." || component == "..")
        return component;
    // Only the last extension goes: "/a/keys.v2.bin" gives "keys.v2". Without a dot, rfind returns
    // npos and the whole component is kept; ".keys" gives an empty name.
    return component.substr(0, component.rfind('.'));
}

bool runMkkeys(AuthoringStateRecord& state, const po::variables_map& options, const MkkeysKeysetOperations& keyset,
    std::ostream& err)
{
    // Failure is the starting value, so an exception that leaves this function does not look like
    // success; 0 is set only at the very end.
    state.exitStatus = 1;
    const std::string* path = textOption(options, "out");
    if (!path)
        return fail(state, "Please specify the session file to create.", 2);
    // Passed on by reference: the password is never copied, printed or logged.
    const std::string* password = textOption(options, "keyset-password");
    if (!password)
        return fail(state, "Please specify --keyset-password.", 2);
    if (password->empty())
        return fail(state, "--keyset-password must not be empty.", 2);

    const std::string* smpkOption = textOption(options, "key-algorithm");
    // The backup set follows the first one: with neither option both are rsa4k, and with
    // --key-algorithm alone both use that value. An unknown value shared in this way is reported
    // under --key-algorithm, which is checked first.
    const std::string smpkAlgorithm = smpkOption ? *smpkOption : "rsa4k";
    const std::string* bmpkOption = textOption(options, "key-algorithm-backup");
    const std::string bmpkAlgorithm = bmpkOption ? *bmpkOption : smpkAlgorithm;
    if (!isSupported(smpkAlgorithm))
        return fail(state, invalidAlgorithmText("key-algorithm", smpkAlgorithm), 2);
    if (!isSupported(bmpkAlgorithm))
        return fail(state, invalidAlgorithmText("key-algorithm-backup", bmpkAlgorithm), 2);

    const std::string* nameOption = textOption(options, "keyset-name");
    const std::string name = nameOption ? *nameOption : defaultKeysetName(*path);

    // Follows symbolic links; a path that cannot be examined leaves as the file-system exception.
    if (std::filesystem::exists(*path))
        return fail(state,
            (boost::format("%1% already exists; the Manufacturer keys of an existing session are never overwritten.")
                % *path)
                .str(),
            1);

    // Each form ends in std::endl, whose flush makes the line visible before key generation
    // starts.
    if (smpkAlgorithm == bmpkAlgorithm)
        err << boost::format("Generating %1% Manufacturer keys...") % smpkAlgorithm << std::endl;
    else
        err << boost::format("Generating Manufacturer keys: SMPK %1%, BMPK %2%...") % smpkAlgorithm % bmpkAlgorithm
            << std::endl;

    std::string error;
    if (!keyset.create(*path, *password, name, smpkAlgorithm, bmpkAlgorithm, error))
        return fail(state, (boost::format("Unable to create the session: %1%.") % error).str(), 1);

    // Reading back shows that the file opens with this password and holds both sets, and it yields
    // the fingerprints. The private keys themselves are not used. The second read is skipped if
    // the first fails, so the error text belongs to the read that failed.
    SecretText unusedKey;
    std::string smpkFingerprint;
    std::string bmpkFingerprint;
    if (!keyset.readBack(*path, *password, kSecondaryKeySet, kFingerprintHash, unusedKey, smpkFingerprint, error)
        || !keyset.readBack(*path, *password, kBackupKeySet, kFingerprintHash, unusedKey, bmpkFingerprint, error))
        return fail(state,
            (boost::format("%1% was written but cannot be read back: %2%. The file is kept; move it aside before "
                           "generating keys at that path again.")
                % *path % error)
                .str(),
            1);

    err << boost::format("Created %1%.") % *path << "\n"
        << boost::format("  SMPK fingerprint (%1%): %2%") % kFingerprintHash % smpkFingerprint << "\n"
        << boost::format("  BMPK fingerprint (%1%): %2%") % kFingerprintHash % bmpkFingerprint << "\n"
        << "This file and its password are the only copy of the Manufacturer keys; a device\n"
        << "provisioned with them can never be signed for again once they are lost.\n"
        << std::flush;
    state.exitStatus = 0;
    return true;
}

bool runMkkeys(AuthoringStateRecord& state, const po::variables_map& options)
{
    return runMkkeys(state, options, MkkeysKeysetOperations::standard(), std::cerr);
}

} // namespace cli
