#include "AgentGdbTestSupport.h"

#include "image/JsonParse.h"

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = boost::filesystem;

namespace agent_gdb_test {

bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

bool processEnded(pid_t pid)
{
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close, 4, ") Z ") == 0;
}

std::vector<pid_t> childrenOf(pid_t pid)
{
    std::vector<pid_t> children;
    boost::system::error_code error;
    for (fs::directory_iterator task("/proc/" + std::to_string(pid) + "/task", error), end; !error && task != end;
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
    for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
        descriptors.push_back(std::stoi(entry.path().filename().string()));
    return descriptors;
}

TempDirectory::TempDirectory(const std::string& prefix)
    : mPath((fs::temp_directory_path() / fs::unique_path(prefix + "%%%%-%%%%-%%%%")).string())
{
    fs::create_directories(mPath);
}

TempDirectory::~TempDirectory()
{
    boost::system::error_code ignored;
    fs::remove_all(mPath, ignored);
}

FakeTools::FakeTools(Parts parts) : mOwned(std::make_unique<TempDirectory>("tvx-agent-tools-"))
{
    mDirectory = mOwned->path();
    install(parts);
}

FakeTools::FakeTools(const std::string& directory, Parts parts) : mDirectory(directory)
{
    install(parts);
}

void FakeTools::install(Parts parts) const
{
    const fs::path fakes = fs::path(TVX_SOURCE_DIR) / "tests/torvex/agent/gdb/fakes";
    const auto copy = [this, &fakes](const char* source, const char* name) {
        const fs::path target = fs::path(mDirectory) / name;
        fs::copy_file(fakes / source, target, fs::copy_options::overwrite_existing);
        fs::permissions(target, fs::owner_all | fs::group_read | fs::group_exe);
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

namespace {

std::vector<rapidjson::Document> records(const std::string& path)
{
    std::vector<rapidjson::Document> parsed;
    std::istringstream lines(readFile(path));
    std::string line;
    while (std::getline(lines, line))
    {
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
    for (const auto& word : record["argv"].GetArray())
        words.emplace_back(word.GetString(), word.GetStringLength());
    return words;
}

ScopedVariable::ScopedVariable(const std::string& name, const std::string& value) : mName(name)
{
    if (const char* earlier = std::getenv(name.c_str()))
    {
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
