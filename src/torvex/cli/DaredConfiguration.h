#pragma once

#include "torvex/cli/RazCommandState.h"
#include "utils/SecretBuffers.h"

#include <boost/program_options/variables_map.hpp>

#include <cstdint>
#include <string>
#include <vector>

class Torvex;

// The configuration data of a dared package: the engine's document of the active configuration, rewritten
// with the command's options and handed back. Failures answer false with state.message set (usage errors
// also with state.exitStatus 2).
namespace cli {

// --sector-mask: a hexadecimal number of at most 16 digits, "0x" allowed; `mask` is written only on success.
bool parseSectorMaskOption(const std::string& text, uint64_t& mask);

// --keys: comma-separated pieces (empty ones dropped), each a hexadecimal number of at most 4 digits, "0x"
// allowed, in their order.
bool parseKeysOption(const std::string& text, std::vector<int32_t>& keys);

// What the command decided before it edits the configuration.
struct DaredSettings
{
    // The certificate specification of a signed F29x image; empty when the image is not signed.
    SecretText certspec;
    std::string debugOptions;
    bool allowSeccfg = false;
};

// Reads the active configuration's data from the engine, writes the options' members into it (sector mask,
// keys, debug password, the switches, certspec, debugopts, allow_seccfg and, on a CAN configuration, the bit
// rate and identifiers) and hands it back.
bool updateDaredConfiguration(RazCommandState& state, Torvex& engine,
    const boost::program_options::variables_map& options, const DaredSettings& settings);

} // namespace cli
