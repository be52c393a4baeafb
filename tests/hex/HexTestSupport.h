#pragma once

#include <boost/filesystem.hpp>

#include <string>

namespace hextest {

// A fresh directory under the system's temporary directory, removed with its content at the end.
class TemporaryDirectory
{
public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    const boost::filesystem::path& path() const { return mPath; }
    boost::filesystem::path operator/(const std::string& name) const { return mPath / name; }

private:
    boost::filesystem::path mPath;
};

std::string readFile(const boost::filesystem::path& path);
void writeFile(const boost::filesystem::path& path, const std::string& bytes);

// Runs a shell command and returns its standard output; `status` receives its exit status.
std::string runCommand(const std::string& command, int* status = nullptr);

// Runs a Python 3 program (given as its text) with the interpreter that has the test oracles installed.
std::string runPython(const std::string& program, int* status = nullptr);

// `text` with the first occurrence of `from` replaced; a test failure when there is none.
std::string replaceOnce(std::string text, const std::string& from, const std::string& to);

std::string toHex(const std::string& bytes);
std::string fromHex(const std::string& hex);

} // namespace hextest
