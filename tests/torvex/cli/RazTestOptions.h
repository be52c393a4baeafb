#pragma once

#include "torvex/cli/CliOptions.h"

#include <boost/program_options.hpp>

#include <cstdint>
#include <string>
#include <vector>

// The options the RAZ command operations read, parsed from a command line as the commands' groups give
// them (switches always present, two file arguments).
inline boost::program_options::variables_map razOptions(const std::vector<std::string>& arguments)
{
    namespace po = boost::program_options;
    po::options_description description;
    description.add_options()("in", po::value<std::string>())("out", po::value<std::string>())(
        "passphrase", po::value<std::string>())("debug-password", po::value<std::string>())(
        "swrv", po::value<int32_t>())("ssu-mode", po::value<int32_t>())("seccfg", po::value<std::string>())(
        "seccfg-template", po::value<std::string>())("print-out-info", po::bool_switch())(
        "print-seccfg-info", po::bool_switch())("print-cert-info", po::bool_switch());
    po::positional_options_description positionals;
    positionals.add("in", 1).add("out", 1);
    po::variables_map options;
    po::store(po::command_line_parser(arguments).options(description).positional(positionals).run(), options);
    return options;
}

// A command's line parsed with the command's own option groups (visible and hidden) and positionals, as
// the tool parses it; the command word is put in front.
inline boost::program_options::variables_map commandLineOptions(const std::string& command,
                                                                 std::vector<std::string> arguments)
{
    namespace po = boost::program_options;
    arguments.insert(arguments.begin(), command);
    const cli::CommandOptions group = cli::commandOptions(command);
    po::options_description all;
    all.add(group.visible).add(group.hidden);
    po::variables_map options;
    po::store(po::command_line_parser(arguments).options(all).positional(group.positionals).run(), options);
    po::notify(options);
    return options;
}
