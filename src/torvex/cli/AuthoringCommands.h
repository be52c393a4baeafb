#pragma once

#include "torvex/cli/RazCommandState.h"

#include <boost/program_options/variables_map.hpp>

#include <cstdint>
#include <string>

class Torvex;

// The authoring commands (RAZ packages, keysets, key-provisioning certificates). The dispatch knows them
// and parses their options. mkkeys (MkkeysCommand.cpp), dared-kp (DaredKpCommand.cpp), dared-cp
// (DaredCpCommand.cpp) and mkkpcert (MkkpcertCommand.cpp) are built; dared carries no implementation in this
// build and fails with a clear message.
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

// "The <command> command is not available in this build."
std::string commandNotAvailableText(const std::string& command);

} // namespace cli
