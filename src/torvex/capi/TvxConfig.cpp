/*
 * Finds the tvx-cli executable from a one-line config file. locateCli() opens the file,
 * readConfigDirectory() checks the quoted line and turns it into a directory, and locateCli() then
 * confirms that the directory and the program exist. Each step stops at the first failure with a
 * message in `error`, and the output path is written only on success.
 */
#include "torvex/capi/TvxConfig.h"

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/format.hpp>
#include <fstream>
#include <vector>

namespace capi
{

namespace fs = boost::filesystem;

namespace
{

const char* const kUnreadable = "Unable to read config file.";

// The first line, up to its line feed (a carriage return before it stays); false when the file gives no byte.
bool readFirstLine(std::istream& file, std::string& line)
{
    std::vector<char> bytes(kConfigReadLimit);
    file.read(bytes.data(), std::streamsize(bytes.size()));
    // A file shorter than the limit puts the stream into a failed state although its bytes
    // arrived, so the count decides and not the stream's state.
    const std::size_t count = std::size_t(std::max<std::streamsize>(file.gcount(), 0));
    if (count == 0)
        return false;
    // Without a line feed, all the bytes read form the line.
    const auto end = std::find(bytes.begin(), bytes.begin() + std::ptrdiff_t(count), '\n');
    line.assign(bytes.begin(), end);
    return true;
}

std::string withoutTrailingSlashes(std::string directory)
{
    // Stopping at one character keeps the root directory "/" from becoming empty.
    while (directory.size() > 1 && directory.back() == '/')
        directory.pop_back();
    return directory;
}

} // namespace

bool readConfigDirectory(std::istream& file, const std::string& libraryDirectory, std::string& directory,
                         std::string& error)
{
    std::string line;
    if (!readFirstLine(file, line))
    {
        error = kUnreadable;
        return false;
    }
    // The quotes must be the very first and last characters, so a blank or carriage return after
    // the closing quote is refused.
    if (line.empty() || line.front() != '"' || line.back() != '"')
    {
        error = "Expecting quoted string.";
        return false;
    }
    // A line holding a single quote mark passes the test above, as it is both first and last; the
    // size check makes it empty text, like "" does, and both are refused below.
    std::string text = line.size() > 2 ? line.substr(1, line.size() - 2) : std::string();
    if (text.empty())
    {
        error = kUnreadable;
        return false;
    }
    if (text.front() == '@')
    {
        error = "Registry key not yet supported.";
        return false;
    }
    std::replace(text.begin(), text.end(), '\\', '/');
    // Only a leading "$" turns replacement on, but then each "$" in the text is replaced. With the
    // library in "/opt/lib/", "$/../bin" becomes "/opt/lib/../bin". Backslashes were converted
    // earlier, so those in the library's own path are kept.
    if (text.front() == '$')
    {
        const std::string replacement = withoutTrailingSlashes(libraryDirectory);
        std::string replaced;
        for (const char c : text)
        {
            if (c == '$')
                replaced += replacement;
            else
                replaced += c;
        }
        text.swap(replaced);
    }
    directory = text;
    return true;
}

bool locateCli(const std::string& libraryDirectory, std::string& cliPath, std::string& error)
{
    std::ifstream file;
    boost::system::error_code failure;
    const fs::path configPath = fs::path(libraryDirectory) / "tvx.config";
    // Anything but a regular file, a missing one included, leaves the stream closed and ends in
    // the branch below.
    if (fs::is_regular_file(configPath, failure))
        file.open(configPath.string(), std::ios::binary);
    if (!file.is_open())
    {
        error = kUnreadable;
        return false;
    }
    std::string directory;
    if (!readConfigDirectory(file, libraryDirectory, directory, error))
        return false;

    const std::string notFound = (boost::format("'%1%' not found.") % directory).str();
    if (!fs::is_directory(directory, failure))
    {
        error = notFound;
        return false;
    }
    // canonical() resolves symbolic links and "..", so the stored path no longer depends on the
    // current directory.
    const fs::path canonical = fs::canonical(fs::absolute(directory), failure);
    if (failure)
    {
        error = notFound;
        return false;
    }
    const fs::path cli = canonical / "tvx-cli";
    // Only existence is tested; whether the file can be executed shows when a run starts it.
    if (!fs::exists(cli, failure))
    {
        error = (boost::format("tvx-cli executable not found at '%1%'.") % cli.string()).str();
        return false;
    }
    cliPath = cli.string();
    return true;
}

} // namespace capi
