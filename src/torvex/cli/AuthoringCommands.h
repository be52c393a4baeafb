#pragma once

#include "torvex/cli/RazCommandState.h"

#include <boost/program_options/variables_map.hpp>

#include <cstdint>
#include <string>

class Torvex;

// The authoring commands (RAZ packages, keysets, key-provisioning certificates), which the dispatch knows
// and parses the options of: dared (DaredCommand.cpp), dared-kp (DaredKpCommand.cpp), dared-cp
// (DaredCpCommand.cpp), mkkeys (MkkeysCommand.cpp) and mkkpcert (MkkpcertCommand.cpp).
namespace cli {

// What mkkeys and mkkpcert leave for the dispatch when they fail (the RAZ commands keep a RazCommandState).
struct AuthoringStateRecord
{
    std::string message;
    int32_t exitStatus = 1;
};

bool runDared(RazCommandState& state, Torvex& engine, const boost::program_options::variables_map& options);
bool runDaredCp(RazCommandState& state, Torvex& engine, const boost::program_options::variables_map& options);
bool runMkkeys(AuthoringStateRecord& state, const boost::program_options::variables_map& options);
bool runMkkpcert(AuthoringStateRecord& state, Torvex& engine, const boost::program_options::variables_map& options);

} // namespace cli
