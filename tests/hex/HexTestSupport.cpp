/*
 * Gives the cipher tests their surroundings: scratch directories, whole-file reading and writing,
 * shell and Python commands, hex conversion, and help for tests that fork. Commands exchange data
 * with the tests through files in a TemporaryDirectory or through captured standard output. File
 * and pipe errors throw, while a command's own failure shows only in its exit status.
 */
#include "HexTestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace hextest {

TemporaryDirectory::TemporaryDirectory()
{
    // Each percent sign becomes a random hex digit, so test runs side by side do not share a
    // directory.
    mPath = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("tvx-hex-%%%%-%%%%-%%%%");
    boost::filesystem::create_directories(mPath);
}

TemporaryDirectory::~TemporaryDirectory()
{
    // The error_code overloads report failure without throwing, which a destructor must not do.
    boost::system::error_code ec;
    // A test may have taken away permissions; give them back so that removal succeeds.
    boost::filesystem::permissions(mPath, boost::filesystem::owner_all, ec);
    boost::filesystem::remove_all(mPath, ec);
}

// Throws if the file is missing, for instance when a command failed before writing its output.
std::string readFile(const boost::filesystem::path& path)
{
    std::ifstream file(path.string(), std::ios::binary);
    if (!file)
        throw std::runtime_error("cannot open " + path.string());
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void writeFile(const boost::filesystem::path& path, const std::string& bytes)
{
    std::ofstream file(path.string(), std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file)
        throw std::runtime_error("cannot write " + path.string());
}

std::string runCommand(const std::string& command, int* status)
{
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        throw std::runtime_error("cannot run " + command);
    std::string output;
    std::array<char, 4096> chunk;
    size_t count = 0;
    while ((count = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0)
        output.append(chunk.data(), count);
    // Waits for the command to end, so its files are complete when runCommand returns.
    const int result = ::pclose(pipe);
    if (status != nullptr)
        *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
    return output;
}

std::string runPython(const std::string& program, int* status)
{
    // A script file spares the program text any shell quoting. The directory disappears on return,
    // after Python has ended.
    TemporaryDirectory directory;
    const auto script = directory / "oracle.py";
    writeFile(script, program);
    // Debian's interpreter carries python3-argon2; a python3 earlier on the PATH may not.
    return runCommand("/usr/bin/python3 '" + script.string() + "'", status);
}

std::string replaceOnce(std::string text, const std::string& from, const std::string& to)
{
    const size_t position = text.find(from);
    EXPECT_NE(std::string::npos, position) << from;
    if (position != std::string::npos)
        text.replace(position, from.size(), to);
    return text;
}

void flushStreams()
{
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
}

// The order matters: once setuid has given up root, the process may no longer change its groups.
bool becomeNobody()
{
    if (::geteuid() != 0)
        return true;
    return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
}

std::string toHex(const std::string& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    // Unsigned, since a negative char would index before the digits.
    for (unsigned char c : bytes)
    {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

std::string fromHex(const std::string& hex)
{
    std::string bytes;
    // An odd last digit is ignored: "ABC" gives the single byte AB.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

} // namespace hextest
