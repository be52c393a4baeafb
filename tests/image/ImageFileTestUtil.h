/*
 * Gives tests a scratch directory that removes itself, whole-file reads and writes, and a way to
 * run shell tools on those files. Failures in the file and command helpers become exceptions, so a
 * test stops instead of comparing wrong data. Paths go through quoted before they enter a command
 * for run; pythonCrcs combines all of these to get reference checksums.
 */
#pragma once

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/wait.h>

// Files and tools for the tests of the image file readers and writers.
namespace imagetest {

// Owns a directory with a random name for as long as the object lives, so it must outlast every
// use of the paths taken from it.
class TemporaryDirectory
{
public:
    TemporaryDirectory()
        : mPath(boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("tvx-image-%%%%-%%%%-%%%%"))
    {
        boost::filesystem::create_directories(mPath);
    }
    ~TemporaryDirectory()
    {
        // The error code overloads keep a failed cleanup from throwing out of the destructor.
        // Owner rights are restored first, since a test may have taken them away and removal would
        // then fail.
        boost::system::error_code ec;
        boost::filesystem::permissions(mPath, boost::filesystem::owner_all, ec);
        boost::filesystem::remove_all(mPath, ec);
    }
    // A copy would delete the same directory a second time, while the other object still uses it.
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    boost::filesystem::path operator/(const std::string& name) const { return mPath / name; }
    const boost::filesystem::path& path() const { return mPath; }

private:
    boost::filesystem::path mPath;
};

inline void writeFile(const boost::filesystem::path& path, const std::string& bytes)
{
    std::ofstream file(path.string(), std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file)
        throw std::runtime_error("cannot write " + path.string());
}

inline void writeFile(const boost::filesystem::path& path, const std::vector<uint8_t>& bytes)
{
    // The range constructor keeps zero bytes, and an empty vector gives an empty file.
    writeFile(path, std::string(bytes.begin(), bytes.end()));
}

inline std::string readFile(const boost::filesystem::path& path)
{
    std::ifstream file(path.string(), std::ios::binary);
    if (!file)
        throw std::runtime_error("cannot open " + path.string());
    // Stream buffer iterators take every byte, including white space. An empty file returns an
    // empty string and does not throw.
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Runs a shell command and returns its standard output; a failing command throws with its output, so a
// missing or failing tool never passes as an empty result.
inline std::string run(const std::string& command)
{
    // The redirect puts error messages into the captured output. It binds to the last command of
    // the string only.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        throw std::runtime_error("cannot run " + command);
    std::string output;
    std::array<char, 4096> chunk;
    size_t count = 0;
    while ((count = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0)
        output.append(chunk.data(), count);
    // Closing waits for the shell and yields its status, so it comes after the pipe is drained. A
    // tool that is not found makes the shell exit with 127, which throws below.
    const int status = ::pclose(pipe);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("command failed: " + command + "\n" + output);
    return output;
}

// Single quotes keep spaces and shell characters literal; the path itself must not contain a
// single quote.
inline std::string quoted(const boost::filesystem::path& path)
{
    return "'" + path.string() + "'";
}

// The CRC-16/CCITT-FALSE of each byte run, as python3's binascii.crc_hqx computes it from 0xFFFF.
inline std::vector<std::uint16_t> pythonCrcs(const std::vector<std::vector<uint8_t>>& runs)
{
    TemporaryDirectory directory;
    std::string files;
    for (std::size_t i = 0; i < runs.size(); ++i)
    {
        // Files are passed in the order of the runs, so result i belongs to runs[i].
        const auto file = directory / ("data" + std::to_string(i));
        writeFile(file, runs[i]);
        files += " " + quoted(file);
    }
    // Python prints one decimal number per line, which the extraction loop below reads back. An
    // empty list of runs prints nothing and returns an empty vector.
    std::istringstream out(
        run("python3 -c 'import binascii, sys\nfor f in sys.argv[1:]: print(binascii.crc_hqx(open(f, \"rb\").read(), "
            "0xFFFF))'" +
            files));
    std::vector<std::uint16_t> crcs;
    unsigned value = 0;
    while (out >> value)
        crcs.push_back(static_cast<std::uint16_t>(value));
    return crcs;
}

} // namespace imagetest
