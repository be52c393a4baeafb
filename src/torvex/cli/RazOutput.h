#pragma once

#include "torvex/cli/RazCommandState.h"

#include <boost/program_options/variables_map.hpp>
#include <rapidjson/document.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

class ProgData;
class Torvex;

// The end of an RAZ command: members of the configuration data (a JSON object of the engine's), the
// debug-options text, an image handed to the engine as Intel hex, and the package saved under its output
// name.
namespace cli {

// Each setter removes the member's first occurrence (if any) and appends the member with the new value at
// the end of `object`, the root object of a document.
void setJsonIntArray(RazCommandState& state, const std::string& name, const std::vector<int32_t>& values,
    rapidjson::Document& object);
void setJsonBoolRows(RazCommandState& state, const std::string& name, const std::vector<std::vector<bool>>& rows,
    rapidjson::Document& object);
void setJsonBool(RazCommandState& state, const std::string& name, bool value, rapidjson::Document& object);
void setJsonString(RazCommandState& state, const std::string& name, const std::string& value,
    rapidjson::Document& object);

// {"print-seccfg-info":…,"print-cert-info":…,"allow-irreversible":…}, compact.
void buildDebugOptions(RazCommandState& state, const boost::program_options::variables_map& options,
    bool allowIrreversible, std::string& text);

// Writes the image as Intel hex to a new private file at `path` (a taken name is replaced by a new one,
// written back) and opens it in the engine.
bool openImageAsHex(RazCommandState& state, Torvex& engine, const ProgData& image, std::string& path);

// Saves the engine's package under the output name (out, or in with ".raz"); with print-out-info the
// written package is read back and its image printed to `info`, the notes without their secrets.
bool writeRazOutput(RazCommandState& state, Torvex& engine, const boost::program_options::variables_map& options,
    std::ostream& info);
// As above, printing to the tool's output.
bool writeRazOutput(RazCommandState& state, Torvex& engine, const boost::program_options::variables_map& options);

} // namespace cli
