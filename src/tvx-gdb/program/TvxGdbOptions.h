#pragma once

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/positional_options.hpp>

#include <string>

// The command line of tvx-gdb: the general options, each command's own, and the help text.
namespace tvxgdb
{

boost::program_options::options_description generalOptions();
boost::program_options::options_description scriptOptions();
boost::program_options::options_description loadOptions();
boost::program_options::options_description symbolsOptions();

// The options of `command` ("script", "load" or "symbols") with the hidden command and its positional
// argument ("script", "bin" or "elf"); `positional` gets their order.
boost::program_options::options_description commandOptions(const std::string& command,
                                                            boost::program_options::positional_options_description& positional);

std::string helpText();

} // namespace tvxgdb
