#pragma once

#include <boost/program_options/variables_map.hpp>

#include <cstdint>
#include <string>

class Torvex;

// The authoring commands (RAZ packages, keysets, key-provisioning certificates). The dispatch knows them
// and parses their options. mkkeys is built (MkkeysCommand.cpp); the others carry no implementation in this
// build and fail with a clear message.
namespace cli {

// What an authoring command leaves for the dispatch when it fails.
struct AuthoringStateRecord
{
    std::string message;
    int32_t exitStatus = 1;
};

bool runDared(AuthoringStateRecord& state, Torvex& engine, const boost::program_options::variables_map& options);
bool runDaredKp(AuthoringStateRecord& state, Torvex& engine, const boost::program_options::variables_map& options);
bool runDaredCp(AuthoringStateRecord& state, Torvex& engine, const boost::program_options::variables_map& options);
bool runMkkeys(AuthoringStateRecord& state, const boost::program_options::variables_map& options);
bool runMkkpcert(AuthoringStateRecord& state, Torvex& engine, const boost::program_options::variables_map& options);

// "The <command> command is not available in this build."
std::string commandNotAvailableText(const std::string& command);

} // namespace cli
