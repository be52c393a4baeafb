#pragma once

#include <boost/program_options/variables_map.hpp>

#include <string>

// Small readers of parsed command options and of file names, shared by the command handlers.
namespace cli {

// Whether an option is given (or has a default).
bool optionGiven(const boost::program_options::variables_map& options, const char* name);

// The text of a given option; empty when the option is absent.
std::string optionText(const boost::program_options::variables_map& options, const char* name);

// Whether a switch is given; false when the option is absent.
bool optionSwitch(const boost::program_options::variables_map& options, const char* name);

// The extension of a path's file name, from its last dot on (dot included), lower-cased; empty when the
// file name holds no dot.
std::string lowerExtension(const std::string& path);

} // namespace cli
