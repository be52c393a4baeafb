#pragma once

#include <boost/program_options.hpp>

#include <array>
#include <ostream>
#include <string>
#include <utility>

// The option tables of tvx-cli: the general options, the first-stage hidden options and, per command, a
// visible description (what the help text shows), a hidden one and the positional values after the
// command word.
namespace cli {

namespace po = boost::program_options;

// The ten commands, in the order the dispatch compares them.
inline constexpr std::array<const char*, 10> kCommandNames = {
    "load", "get", "set", "extract", "payload", "dared", "dared-kp", "dared-cp", "mkkeys", "mkkpcert"};

bool isKnownCommand(const std::string& name);

po::options_description generalOptions();

// The first stage: "command" by position, every further positional value into "dummy".
po::options_description firstStageHiddenOptions();
po::positional_options_description firstStagePositionals();

struct CommandOptions
{
    po::options_description visible;
    po::options_description hidden;
    po::positional_options_description positionals;
};

// The second stage of `command` (one of kCommandNames).
CommandOptions commandOptions(const std::string& command);

// The line that closes the help of a command taking a password or PIN: how to keep them off the command
// line. Empty for the other commands.
std::string helpClosingLine(const std::string& command);

// Former option names and the names that replaced them, in the order they are mapped.
inline constexpr std::array<std::pair<const char*, const char*>, 3> kFormerNames = {{
    {"vdq-session", "keyset"},
    {"vdq-session-password", "keyset-password"},
    {"vdq-session-keyrev", "keyrev"},
}};

// The banner line, without a line end: "Torvex CLI v<version> (<build date and time>)."
std::string bannerLine();
// The whole help text (banner, general options, the commands in help order; payload is not listed).
void printHelp(std::ostream& out);

} // namespace cli
