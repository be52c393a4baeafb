#include "AgentGdbTestSupport.h"

#include "image/JsonParse.h"
#include "utils/SubprocessRunner.h"

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace agent_gdb_test
{

namespace bfs = boost::filesystem;

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::vector<pid_t> childrenOf(pid_t pid)
{
    std::vector<pid_t> children;
    boost::system::error_code error;
    // Linux keeps a separate children list for each thread, so all of them are read. The
    // error_code overloads end the loop without throwing when the process vanishes meanwhile; the
    // list is then empty or partial.
    for (bfs::directory_iterator task("/proc/" + std::to_string(pid) + "/task", error), end; !error && task != end;
         task.increment(error))
    {
        std::ifstream in((task->path() / "children").string());
        pid_t child;
        while (in >> child)
            children.push_back(child);
    }
    return children;
}

std::vector<int> openDescriptors()
{
    std::vector<int> descriptors;
    // The listing includes the descriptor the iterator itself holds open on the directory.
    for (const auto& entry : bfs::directory_iterator("/proc/self/fd"))
        descriptors.push_back(std::stoi(entry.path().filename().string()));
    return descriptors;
}

TempDirectory::TempDirectory(const std::string& prefix)
    : mPath((bfs::temp_directory_path() / bfs::unique_path(prefix + "%%%%-%%%%-%%%%")).string())
{
    bfs::create_directories(mPath);
}

TempDirectory::~TempDirectory()
{
    // A destructor must not throw, so a failed removal is dropped.
    boost::system::error_code ignored;
    bfs::remove_all(mPath, ignored);
}

FakeTools::FakeTools(Parts parts) : mOwned(std::make_unique<TempDirectory>("tvx-agent-tools-"))
{
    mDirectory = mOwned->path();
    install(parts);
}

// mOwned stays null here, so the caller's directory outlives this object.
FakeTools::FakeTools(const std::string& directory, Parts parts) : mDirectory(directory)
{
    install(parts);
}

void FakeTools::install(Parts parts) const
{
    const bfs::path fakes = bfs::path(TVX_SOURCE_DIR) / "tests/torvex/agent/gdb/fakes";
    const auto copy = [this, &fakes](const char* source, const char* name)
    {
        const bfs::path target = bfs::path(mDirectory) / name;
        bfs::copy_file(fakes / source, target, bfs::copy_options::overwrite_existing);
        // The mode is set after the copy, so the target is executable whatever the mode of the
        // source file.
        bfs::permissions(target, bfs::owner_all | bfs::group_read | bfs::group_exe);
    };
    if (parts.client)
        copy("fake_tvx_gdb.py", "tvx-gdb");
    if (parts.server)
        copy("fake_tvx_gdb_server.py", "tvx-gdb-server");
}

void FakeTools::clientBehaviour(const std::string& json) const
{
    writeFile(mDirectory + "/client-behaviour.json", json);
}

void FakeTools::serverBehaviour(const std::string& json) const
{
    writeFile(mDirectory + "/server-behaviour.json", json);
}

namespace
{

std::vector<rapidjson::Document> records(const std::string& path)
{
    std::vector<rapidjson::Document> parsed;
    std::istringstream lines(readWholeFile(path));
    std::string line;
    while (std::getline(lines, line))
    {
        // The first line that is not a JSON object ends the reading with an exception, so no
        // partial list is returned.
        rapidjson::Document record;
        if (!parseJsonObject(record, line))
            throw std::runtime_error("not a record: " + line);
        parsed.push_back(std::move(record));
    }
    return parsed;
}

} // namespace

std::vector<rapidjson::Document> FakeTools::clientRuns() const
{
    return records(mDirectory + "/client-runs.jsonl");
}

std::vector<rapidjson::Document> FakeTools::serverStarts() const
{
    return records(mDirectory + "/server-starts.jsonl");
}

std::vector<std::string> FakeTools::argv(const rapidjson::Document& record)
{
    std::vector<std::string> words;
    // The length is passed along so that a word with an embedded NUL is not cut short.
    for (const auto& word : record["argv"].GetArray())
        words.emplace_back(word.GetString(), word.GetStringLength());
    return words;
}

namespace
{

std::string linkSymbolsElf()
{
    const std::string directory = tvx_gdb_program::stage().makeDirectory("agent-symbols");
    const std::string data = std::string(TVX_TEST_DATA_DIR) + "/tvx-gdb/";
    subprocess::SubprocessRunner::Result run;
    // The && chain stops at the first failing tool, whose exit code and messages then reach the
    // exception.
    if (!subprocess::SubprocessRunner::run("/bin/sh",
                                           {"-c", "as --32 -o m.o '" + data + "symbols_main.s' && as --32 -o o.o '" +
                                                      data + "symbols_other.s' && ld -m elf_i386 -n -T '" + data +
                                                      "symbols.ld' -o symbols.elf m.o o.o"},
                                           "", 60000, run, nullptr, directory) ||
        run.exitCode != 0)
        throw std::runtime_error("cannot link the symbols fixture: " + run.stderrText);
    return directory + "/symbols.elf";
}

} // namespace

std::string symbolsElf()
{
    // Linked once per process; if linking throws, the static stays uninitialised and the next call
    // tries again.
    static const std::string path = linkSymbolsElf();
    return path;
}

std::string c29SymbolsElf()
{
    static const std::string path = []
    {
        // The machine is patched in a copy, because symbolsElf() hands the same file to its other
        // callers.
        const std::string copy = tvx_gdb_program::stage().makeDirectory("agent-symbols-c29") + "/symbols.elf";
        bfs::copy_file(symbolsElf(), copy);
        tvx_gdb_program::patchMachine(copy, 146);
        return copy;
    }();
    return path;
}

void writeScriptedTarget(const std::string& home)
{
    bfs::create_directories(bfs::path(home) / "tvx");
    bfs::copy_file(bfs::path(TVX_TEST_DATA_DIR) / "tvx-agent/targets_agentscript.lua",
                   bfs::path(home) / "tvx/targets_agentscript.lua", bfs::copy_options::overwrite_existing);
}

ScopedVariable::ScopedVariable(const std::string& name, const std::string& value) : mName(name)
{
    if (const char* earlier = std::getenv(name.c_str()))
    {
        // The flag tells a variable that was set to an empty text from one that was absent. The
        // value is copied because setenv may invalidate the pointer from getenv.
        mHad = true;
        mEarlier = earlier;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
}

ScopedVariable::~ScopedVariable()
{
    if (mHad)
        ::setenv(mName.c_str(), mEarlier.c_str(), 1);
    else
        ::unsetenv(mName.c_str());
}

} // namespace agent_gdb_test
