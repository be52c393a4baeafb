#pragma once

#include "TvxGdbStage.h"

#include <rapidjson/document.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

// What the tests of the agent's child processes share beyond the tvx-gdb program tests' stage and helpers:
// processes seen through /proc, a temporary tools directory with the python3 fakes of tvx-gdb and
// tvx-gdb-server, and the environment a test changes for its own scope.
namespace agent_gdb_test
{

using tvx_gdb_program::processEnded;
using tvx_gdb_program::readWholeFile;
using tvx_gdb_program::waitUntil;

void writeFile(const std::string& path, const std::string& text);

// The children of a process, of all its threads (a zombie is listed until it is reaped).
std::vector<pid_t> childrenOf(pid_t pid);
// The descriptors this process has open.
std::vector<int> openDescriptors();

// A temporary directory, removed with the object.
class TempDirectory
{
public:
    explicit TempDirectory(const std::string& prefix = "tvx-agent-gdb-");
    ~TempDirectory();
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    const std::string& path() const { return mPath; }
    std::string file(const std::string& name) const { return mPath + "/" + name; }

private:
    std::string mPath;
};

// A tools directory holding the fakes of tests/torvex/agent/gdb/fakes as "tvx-gdb" and "tvx-gdb-server"
// (each when asked), the behaviour files they read and the records they append.
class FakeTools
{
public:
    struct Parts
    {
        bool client = true;
        bool server = true;
    };

    FakeTools() : FakeTools(Parts{}) {}
    explicit FakeTools(Parts parts);
    // Installs the fakes into an existing directory (one that holds real programs as well).
    FakeTools(const std::string& directory, Parts parts);

    const std::string& path() const { return mDirectory; }
    std::string file(const std::string& name) const { return mDirectory + "/" + name; }
    void clientBehaviour(const std::string& json) const;
    void serverBehaviour(const std::string& json) const;
    // The records of the runs and starts so far, one JSON object each.
    std::vector<rapidjson::Document> clientRuns() const;
    std::vector<rapidjson::Document> serverStarts() const;
    // The argument vector of a record.
    static std::vector<std::string> argv(const rapidjson::Document& record);

private:
    void install(Parts parts) const;

    std::unique_ptr<TempDirectory> mOwned;
    std::string mDirectory;
};

// The symbols fixture of the tvx-gdb program tests (tests/data/tvx-gdb), linked in a directory of the stage as
// their README says; the path of the ELF file. Throws when it cannot be linked.
std::string symbolsElf();
// The same file with its machine patched to C29's (146), as tvx-gdb takes it beside a C29 target.
std::string c29SymbolsElf();

// Writes the target definition "Script29_JTAG" into <home>/tvx, where tvx-gdb-server reads definitions
// besides its own: the simulator's one-byte chip of the stage with a target script that answers "bootmode"
// (with "wait") and nothing else, takes every parameter, and makes each run last ten minutes unless it is
// interrupted.
void writeScriptedTarget(const std::string& home);

// Sets an environment variable for the object's life and then restores its earlier value or absence.
class ScopedVariable
{
public:
    ScopedVariable(const std::string& name, const std::string& value);
    ~ScopedVariable();
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    std::string mName;
    bool mHad = false;
    std::string mEarlier;
};

} // namespace agent_gdb_test
