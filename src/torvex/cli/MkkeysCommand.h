#pragma once

#include "torvex/cli/AuthoringCommands.h"
#include "utils/SecretBuffers.h"

#include <functional>
#include <ostream>
#include <string>

// The mkkeys command: a new keyset of Manufacturer keys, created once, read back, its fingerprints shown.
namespace cli {

// The keyset operations mkkeys relies on: by default generateSessionFile and loadSessionPrivateKey. Tests
// replace them to act between steps or to fail one.
struct MkkeysKeysetOperations
{
    std::function<bool(const std::string& path, const std::string& password, const std::string& name,
        const std::string& smpkAlgorithm, const std::string& bmpkAlgorithm, std::string& error)>
        create;
    std::function<bool(const std::string& path, const std::string& password, int keySet,
        const std::string& hashName, SecretText& pkcs8Base64, std::string& fingerprint, std::string& error)>
        readBack;

    static MkkeysKeysetOperations standard();
};

// runMkkeys with its keyset operations and the stream of its lines (standard error in the program).
bool runMkkeys(AuthoringStateRecord& state, const boost::program_options::variables_map& options,
    const MkkeysKeysetOperations& keyset, std::ostream& err);

// The name a keyset gets by default: the last component of `path` up to its last point; the whole
// component when it has no point or is "." or "..".
std::string defaultKeysetName(const std::string& path);

} // namespace cli
