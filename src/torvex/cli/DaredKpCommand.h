#pragma once

#include "torvex/cli/RazCommandState.h"

#include <boost/program_options/variables_map.hpp>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

class Torvex;

// The dared-kp command: explains a key-provisioning payload (--explain-only, --explain-only-json), or packs it
// with the TI keywriter into an RAZ package through a "-KP" target configuration.
namespace cli {

// The whole file named by the in option, which may hold a certificate payload's bytes and no more.
bool readKeyBinaryFile(const boost::program_options::variables_map& options, std::vector<uint8_t>& bytes,
    std::string& message);

// The payload holds a certificate at its start, which parses, and a second one behind it that parses too;
// with `display`, its sizes and the summaries of its certificates are written there (--print-key-info).
bool checkKeyPayload(const std::vector<uint8_t>& payload, std::ostream* display, std::string& message);
// checkKeyPayload with its display on `out`.
bool printKeyInfo(const std::vector<uint8_t>& payload, std::ostream& out, std::string& message);

// `info` receives --print-key-info and --print-out-info; the reports go to the report stream.
bool runDaredKp(RazCommandState& state, Torvex& engine, const boost::program_options::variables_map& options,
    std::ostream& info);
// As above, printing to the tool's output.
bool runDaredKp(RazCommandState& state, Torvex& engine, const boost::program_options::variables_map& options);

} // namespace cli
