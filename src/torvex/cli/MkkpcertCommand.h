#pragma once

#include "torvex/cli/AuthoringCommands.h"

#include <boost/program_options/variables_map.hpp>

#include <functional>
#include <ostream>
#include <string>

class Torvex;

// The mkkpcert command: one key-provisioning certificate, signed with the Manufacturer keys of a keyset or
// with keys found on PKCS#11 tokens by their fingerprints, explained on standard error and written once,
// never over anything at its path.
namespace cli {

// Where a signing key named by its fingerprint lives on a PKCS#11 token.
struct TokenKeyLocation
{
    std::string modulePath;
    uint32_t slot = 0;
    std::string keyId; // hexadecimal
};

// Reads the "pkcs11-providers" setting and looks the fingerprint up on its providers.
bool locateTokenKey(Torvex& engine, const std::string& fingerprint, TokenKeyLocation& location, std::string& error);

// `err` takes the token line, the explanation and the closing line; `beforeWrite` runs between building and writing.
bool runMkkpcert(AuthoringStateRecord& state, Torvex& engine, const boost::program_options::variables_map& options,
                 std::ostream& err, const std::function<void()>& beforeWrite);

} // namespace cli
