#pragma once

#include <istream>
#include <string>

// tvx.config, beside the library: its first line names, in double quotes, the directory that holds tvx-cli.
// A leading "$" stands for the library's own directory ("$/../bin"), backslashes count as slashes, and a
// leading "@" (a registry key) is refused.
namespace capi
{

// How much of the file is read to find the first line: far more than any path.
constexpr std::size_t kConfigReadLimit = 65536;

// The directory text of the first line of `file`, with "$" replaced; false with `error` set otherwise.
bool readConfigDirectory(std::istream& file, const std::string& libraryDirectory, std::string& directory,
                         std::string& error);

// Reads `libraryDirectory`/tvx.config and finds tvx-cli in the directory it names, made canonical.
bool locateCli(const std::string& libraryDirectory, std::string& cliPath, std::string& error);

} // namespace capi
