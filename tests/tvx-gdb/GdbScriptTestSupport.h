#pragma once

#include "tvx-gdb/script/GdbScript.h"

#include <boost/filesystem/path.hpp>

#include <memory>
#include <string>
#include <vector>

class GdbClient;

// What the scripting host's tests share: a host whose program directory holds the cjson module, one run's
// outcome, and files made at test time by the system's tools.
namespace gdb_script_support
{

struct Outcome
{
    int status = -1;
    std::string message;
    std::string traceback;
};

std::unique_ptr<GdbScript> makeHost(const std::vector<std::string>& moduleDirectories = {});
Outcome run(GdbScript& host, const std::string& source, std::shared_ptr<GdbClient> client = nullptr);
// The emitted result as compact JSON text; "<none>" without one.
std::string emitted(const GdbScript& host);

// A temporary directory removed with the object.
class TemporaryDirectory
{
public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    boost::filesystem::path path(const std::string& name) const { return mDirectory / name; }
    const boost::filesystem::path& directory() const { return mDirectory; }
    void write(const std::string& name, const std::string& text) const;

private:
    boost::filesystem::path mDirectory;
};

// The standard output of a shell command; empty when it fails.
std::string commandOutput(const std::string& command);
// The ELF fixture of tests/data/elf (program.elf: global, local and duplicate local symbols) linked into
// `directory` with binutils, as tests/data/elf/README.md says.
boost::filesystem::path linkProgramElf(const TemporaryDirectory& directory);
// An executable with the global function "main" of 16 bytes at `address`, by binutils.
boost::filesystem::path linkMainAt(const TemporaryDirectory& directory, unsigned int address);

} // namespace gdb_script_support
