#pragma once

#include "torvex/cli/RazCommandState.h"

#include <boost/program_options/variables_map.hpp>

#include <string>

// The security-configuration options of the RAZ commands: ssu-mode, a profile file (seccfg) or a built-in
// template of the targets folder (seccfg-template), and the file arguments when a profile is built alone.
namespace cli {

enum class ProfileKind
{
    None = 0,
    File = 1,
    Template = 2,
};

// Checks ssu-mode (kept in state.ssuModeOverride) and the profile options; gives the profile's kind, its
// path and the option that named it.
bool readSeccfgOptions(RazCommandState& state, const boost::program_options::variables_map& options,
    ProfileKind& kind, std::string& profilePath, std::string& optionName);

// readSeccfgOptions, then, with a profile, adjustProfilePositionals.
bool readSeccfgProfile(RazCommandState& state, boost::program_options::variables_map& options, ProfileKind& kind,
    std::string& profilePath, std::string& optionName);

// <folder of the running program>/targets/<name>[.lua] for a bare template name that exists there.
bool resolveSeccfgTemplate(RazCommandState& state, const std::string& optionName, const std::string& templateName,
    std::string& path);

// With a profile: a lone ".raz" file argument is the output; with none, the output is <profile stem>.raz in
// the current directory.
void adjustProfilePositionals(RazCommandState& state, boost::program_options::variables_map& options,
    const std::string& profilePath);

} // namespace cli
