/*
 * Loads the fake engine into the running process and steers it through environment variables. The
 * constructor points TVX_FAKE_LOG at a fresh temporary path, set() notes the names it changes so
 * that the destructor can unset them, and calls() reads the log back line by line.
 */
#include "FakeEngineInProcess.h"

#include "torvex/impl/Torvex.h"

#include <boost/filesystem/operations.hpp>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <dlfcn.h>

FakeEngineInProcess::FakeEngineInProcess()
{
    // Opened once and kept: the engine object lives as long as the process.
    static void* handle = dlopen(TVX_BIN_DIR "/plugins/libKxCliFakeEngine.so", RTLD_NOW);
    if (!handle)
        throw std::runtime_error(std::string("the fake engine does not load: ") + dlerror());
    const auto getInstance = reinterpret_cast<TorvexGetInstance>(dlsym(handle, "getInstance"));
    if (!getInstance)
        throw std::runtime_error("the fake engine has no getInstance");
    mEngine = getInstance();
    mLogPath = (boost::filesystem::temp_directory_path()
        / boost::filesystem::unique_path("tvx-fake-engine-%%%%-%%%%.log")).string();
    set("TVX_FAKE_LOG", mLogPath);
}

FakeEngineInProcess::~FakeEngineInProcess()
{
    // Variables are removed, not put back to an earlier value. A name set twice is listed twice,
    // and unsetting it again does no harm.
    for (const std::string& name : mSet)
        unsetenv(name.c_str());
    std::remove(mLogPath.c_str());
}

void FakeEngineInProcess::set(const std::string& name, const std::string& value)
{
    setenv(name.c_str(), value.c_str(), 1);
    mSet.push_back(name);
}

std::vector<std::string> FakeEngineInProcess::calls() const
{
    // Without a log file, as after clearLog(), the result is empty.
    std::vector<std::string> lines;
    std::ifstream log(mLogPath);
    for (std::string line; std::getline(log, line);)
        lines.push_back(line);
    return lines;
}

void FakeEngineInProcess::clearLog()
{
    std::remove(mLogPath.c_str());
}
