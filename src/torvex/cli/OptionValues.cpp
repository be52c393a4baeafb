/*
 * Reads single values out of a parsed option map and takes the extension off a path. The three
 * option readers share one test: a name missing from the map and an entry holding an empty value
 * both count as not given.
 */
#include "torvex/cli/OptionValues.h"

#include <cctype>

namespace cli {

bool optionGiven(const boost::program_options::variables_map& options, const char* name)
{
    const auto found = options.find(name);
    return found != options.end() && !found->second.empty();
}

std::string optionText(const boost::program_options::variables_map& options, const char* name)
{
    const auto found = options.find(name);
    // This test must come first, since as<std::string>() throws on an empty value.
    if (found == options.end() || found->second.empty())
        return {};
    return found->second.as<std::string>();
}

bool optionSwitch(const boost::program_options::variables_map& options, const char* name)
{
    const auto found = options.find(name);
    return found != options.end() && !found->second.empty() && found->second.as<bool>();
}

std::string lowerExtension(const std::string& path)
{
    // Only the file name is searched, so a dot in a folder name does not count: "a.b/c" gives ""
    // and "x/P.LUA" gives ".lua".
    const auto slash = path.rfind('/');
    const std::string fileName = slash == std::string::npos ? path : path.substr(slash + 1);
    const auto dot = fileName.rfind('.');
    if (dot == std::string::npos)
        return {};
    std::string extension = fileName.substr(dot);
    for (char& c : extension)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return extension;
}

} // namespace cli
