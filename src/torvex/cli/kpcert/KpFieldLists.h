#pragma once

#include "torvex/cli/AuthoringCommands.h"

#include <boost/program_options/variables_map.hpp>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

// The OTP fields of a key-provisioning certificate as mkkpcert names them, the option bytes of one field,
// and the small parsers behind mkkpcert's options.
namespace cli {

// The option bytes of one field, each 0 or 1. All zero leaves the field unprogrammed.
struct KpFieldOptions
{
    uint8_t program = 0;
    uint8_t writeProtect = 0;
    uint8_t readProtect = 0;
    uint8_t override = 0;
};

// Field names ordered by byte value, without duplicates.
using KpFieldSet = std::set<std::string>;

// The fourteen names: smpk, smek, bmpk, bmek, msv, keycnt, keyrev, sr-sbl, sr-hsmrt, sr-app, sr-ssu,
// ext-otp, mpk-opt, mek-opt.
const std::vector<std::string>& kpFieldNames();

// Reads a comma-separated list of names and the group words all, keys, swrev and none from the option
// (present, even empty) or else from `defaultText`. A bad name sets "Invalid --<option> field '<name>'."
// and status 2 and returns false; names read before it stay in `fields`.
bool parseFieldList(AuthoringStateRecord& state, const boost::program_options::variables_map& options,
                    const std::string& optionName, const std::string& defaultText, KpFieldSet& fields);

// Program set; both protections from the protect set; override from the override set.
KpFieldOptions fieldOptions(const KpFieldSet& protect, const KpFieldSet& override, const std::string& name);
// As fieldOptions for a name in `keys`; all zero for any other.
KpFieldOptions keyFieldOptions(const KpFieldSet& protect, const KpFieldSet& override, const KpFieldSet& keys,
                               const std::string& name);

// An even number of hexadecimal digits, after an optional lower-case "0x", white space between digits
// skipped. `bytes` changes only on success.
bool hexToBytes(const std::string& text, std::vector<uint8_t>& bytes);

// A hexadecimal number (optional lower-case "0x", leading zeros allowed) no greater than `maximum`.
// `value` changes only on success.
bool parseBoundedHex(const std::string& text, uint32_t maximum, uint32_t& value);

} // namespace cli
