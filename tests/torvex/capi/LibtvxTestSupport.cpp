/*
 * Gives the tests a private installation of the library and ways to watch it from outside. A stage
 * puts a tvx-cli, a tvx.config and a copy of the library into one directory, then loads that copy,
 * whose exports are called through function pointers. The child is steered through environment
 * variables: a stage returns them as a map, and they take effect once a ScopedEnvironment sets
 * them, which must happen before the run starts. Results are read back by polling the status, from
 * files the child wrote, and from /proc.
 */
#include "LibtvxTestSupport.h"

#include <dirent.h>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <stdlib.h>
#include <thread>
#include <unistd.h>

namespace libtvx_test
{

namespace fs = std::filesystem;

// mkdtemp replaces the six X in place, so the pattern becomes the name returned. The parent must
// exist, and the caller removes the directory.
std::string makeScratchDirectory(const std::string& prefix, const std::string& parent)
{
    const fs::path base = parent.empty() ? fs::temp_directory_path() : fs::path(parent);
    std::string pattern = (base / (prefix + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed in " + base.string());
    return pattern;
}

void writeFile(const std::string& path, const std::string& content)
{
    // The temporary stream is closed at the end of this statement, so the content is there for a
    // child started next.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

bool fileExists(const std::string& path)
{
    return ::access(path.c_str(), F_OK) == 0;
}

// A missing file gives an empty list, so callers check the size before they index.
std::vector<std::string> readLines(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> entriesOf(const std::string& directory)
{
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(directory, ignored))
        names.push_back(entry.path().filename().string());
    return names;
}

std::vector<std::string> filesLeftInTemporary(const std::string& directory)
{
    std::vector<std::string> names = entriesOf(directory);
    // These files belong to the thread sanitizer's runtime, not to the library under test.
    std::erase_if(names, [](const std::string& name) { return name.starts_with("tsan.rodata."); });
    return names;
}

// Loads a copy instead of the built file, so that the library finds the tvx.config and tvx-cli of
// this directory.
LoadedLibtvx::LoadedLibtvx(const std::string& directory)
{
    const std::string copy = directory + "/libtvx.so";
    fs::copy_file(TVX_LIBTVX, copy, fs::copy_options::overwrite_existing);
    mHandle = ::dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (mHandle == nullptr)
        throw std::runtime_error(std::string("dlopen failed: ") + ::dlerror());
    const auto resolve = [this](auto& function, const char* name)
    {
        // The type to cast to comes from the member itself. decltype of the parameter is a
        // reference, which has to be removed first.
        function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(mHandle, name));
        if (function == nullptr)
            throw std::runtime_error(std::string("no export ") + name);
    };
    resolve(initialize, "tvxInitializeLibrary");
    resolve(program, "tvxProgram");
    resolve(getStatus, "tvxGetStatus");
    resolve(getProgressInfo, "tvxGetProgressInfo");
    resolve(getErrorDescription, "tvxGetErrorDescription");
    resolve(close, "tvxCloseProgrammingSession");
}

LoadedLibtvx::~LoadedLibtvx()
{
    unload();
}

// Setting the handle to null makes a second call harmless, as when a test unloads and the
// destructor follows. The function pointers must not be used afterwards.
void LoadedLibtvx::unload()
{
    if (mHandle != nullptr)
        ::dlclose(mHandle);
    mHandle = nullptr;
}

Status statusOf(LoadedLibtvx& tvx)
{
    Status status;
    char text[512] = {};
    status.code = tvx.getStatus(&status.state, &status.progress, text, sizeof(text));
    status.text = text;
    // Kept apart so that the second call does not overwrite the progress that belongs to the
    // state. The two calls are separate, so busy may be slightly newer than the rest.
    double progress = 0;
    tvx.getProgressInfo(&status.busy, &progress, nullptr, 0);
    return status;
}

std::string errorDescription(LoadedLibtvx& tvx, int code)
{
    char text[512] = {};
    tvx.getErrorDescription(code, text, sizeof(text));
    return text;
}

// At the deadline it returns the last status without an error, so the caller must check what it
// got.
Status waitForStatus(LoadedLibtvx& tvx, const std::function<bool(const Status&)>& done)
{
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    Status status = statusOf(tvx);
    while (!done(status) && std::chrono::steady_clock::now() < end)
    {
        std::this_thread::sleep_for(5ms);
        status = statusOf(tvx);
    }
    return status;
}

Status waitForEnd(LoadedLibtvx& tvx)
{
    return waitForStatus(tvx, [](const Status& status) { return status.state == 2 || status.state == 3; });
}

ScopedEnvironment::ScopedEnvironment(const std::map<std::string, std::string>& variables)
{
    for (const auto& [name, value] : variables)
    {
        const char* former = std::getenv(name.c_str());
        // An unset variable is kept as nullopt, apart from an empty one, so that the destructor
        // can unset it again. The value is copied before setenv may overwrite it.
        mFormer[name] = former ? std::optional<std::string>(former) : std::nullopt;
        ::setenv(name.c_str(), value.c_str(), 1);
    }
}

ScopedEnvironment::~ScopedEnvironment()
{
    for (const auto& [name, value] : mFormer)
    {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
}

FakeEngineStage::FakeEngineStage() : mCli(CliStage::Engine::Fake), mRunDirectory(makeScratchDirectory("libtvx-run-"))
{
    writeFile(mCli.directory() + "/tvx.config", "\"$\"\n");
    mTvx.emplace(mCli.directory());
}

FakeEngineStage::~FakeEngineStage()
{
    // The library goes first, while its directory and the run's files still exist.
    mTvx.reset();
    std::error_code ignored;
    fs::remove_all(mRunDirectory, ignored);
}

std::map<std::string, std::string>
FakeEngineStage::runEnvironment(const std::vector<std::string>& feedback, bool hold,
                                const std::map<std::string, std::string>& extra) const
{
    // The extras are copied first, so the three variables below replace entries of the same name.
    std::map<std::string, std::string> variables = extra;
    variables["TVX_FAKE_LOG"] = callLog();
    variables["TVX_FAKE_FEEDBACK"] = writeFeedbackFile(mRunDirectory, feedback);
    variables["TVX_FAKE_RUN_HOLD"] = hold ? "1" : "0";
    return variables;
}

void copyStandIn(const std::string& path)
{
    fs::copy_file(TVX_STAND_IN, path, fs::copy_options::overwrite_existing);
}

StandInStage::StandInStage() : mDirectory(makeScratchDirectory("libtvx-stand-in-"))
{
    copyStandIn(mDirectory + "/tvx-cli");
    writeFile(mDirectory + "/tvx.config", "\"$\"\n");
    mTvx.emplace(mDirectory);
}

StandInStage::~StandInStage()
{
    mTvx.reset();
    std::error_code ignored;
    fs::remove_all(mDirectory, ignored);
}

std::map<std::string, std::string> StandInStage::script(const std::vector<std::string>& commands)
{
    // Shared by all stages and counted up per call, so a new script does not overwrite one that a
    // child may still be reading.
    static int counter = 0;
    const std::string path = mDirectory + "/script-" + std::to_string(++counter);
    std::string text;
    for (const std::string& command : commands)
        text += command + "\n";
    writeFile(path, text);
    return {{"TVX_STAND_IN_SCRIPT", path}};
}

namespace
{

// The parent's pid and the command name of /proc/<pid>/stat; false when the process is gone.
bool readStat(pid_t pid, pid_t& parent, std::string& name)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(file, text))
        return false;
    const std::size_t open = text.find('(');
    // The name may itself hold parentheses or blanks, so it ends at the last one: "42 (a) b) S 7"
    // gives the name "a) b" and the parent 7.
    const std::size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return false;
    name = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 1));
    char state = 0;
    rest >> state >> parent;
    return bool(rest);
}

} // namespace

std::vector<pid_t> cliChildren()
{
    std::vector<pid_t> children;
    for (const std::string& entry : entriesOf("/proc"))
    {
        if (entry.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = pid_t(std::stol(entry));
        pid_t parent = 0;
        std::string name;
        // A process that ended since the listing makes readStat return false and is skipped.
        if (readStat(pid, parent, name) && parent == ::getpid() && name == "tvx-cli")
            children.push_back(pid);
    }
    return children;
}

bool isChild(pid_t pid)
{
    pid_t parent = 0;
    std::string name;
    return readStat(pid, parent, name) && parent == ::getpid();
}

int openDescriptors()
{
    // Includes the descriptor that the listing itself holds open, so the number is good for
    // comparing two calls.
    return int(entriesOf("/proc/self/fd").size());
}

} // namespace libtvx_test
