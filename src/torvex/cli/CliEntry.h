#pragma once

#include <boost/program_options/variables_map.hpp>

#include <ostream>
#include <string>
#include <vector>

namespace cli {

enum class ParseOutcome
{
    Run,     // options parsed; run the command
    Help,    // print the help text
    Version, // print the engine's version
    Failed,  // a message was printed; exit with the given status
};

// Both stages of the command line (the command word, then the command's own options), the option file
// and the former names. `arguments` excludes the program name. Error texts go to `err`; on Failed,
// `exitStatus` holds the status.
ParseOutcome parseCommandLine(const std::vector<std::string>& arguments, boost::program_options::variables_map& options,
    int& exitStatus, std::ostream& err);

// The whole program: interrupt handler, report stream, engine library, options, command.
int runCommandLine(int argc, char** argv);

} // namespace cli
