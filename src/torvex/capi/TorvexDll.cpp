/*
 * Keeps one load run at a time and the status that outlives it. initialize() finds the path of
 * tvx-cli, program() replaces the previous run with a new one, and the run then updates mShared
 * while the status functions read it under the same mutex. Ending a run takes cancel() and then
 * join(): the first kills the child, the second waits for the thread and releases the object.
 */
#include "torvex/capi/TorvexDll.h"

#include "torvex/capi/PassphraseFile.h"
#include "torvex/capi/TvxConfig.h"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <dlfcn.h>

namespace capi
{

namespace
{

const char* const kLaunchFailed = "Unable to launch process.";

} // namespace

TorvexDll& TorvexDll::instance()
{
    static TorvexDll dll;
    return dll;
}

TorvexDll::~TorvexDll()
{
    cancel();
    join();
}

std::string TorvexDll::libraryDirectory()
{
    Dl_info info{};
    // The address of a function in this code makes dladdr report the file it was loaded from,
    // whichever program is the host.
    if (::dladdr(reinterpret_cast<void*>(&TorvexDll::libraryDirectory), &info) == 0 || info.dli_fname == nullptr)
        return {};
    const boost::filesystem::path file = info.dli_fname;
    try
    {
        return boost::filesystem::absolute(file).parent_path().string();
    }
    catch (const boost::filesystem::filesystem_error&)
    {
        // No current directory to resolve a relative name against.
        return file.parent_path().string();
    }
}

bool TorvexDll::initialize()
{
    std::string cliPath;
    std::string error;
    if (!locateCli(libraryDirectory(), cliPath, error))
    {
        // Only the error text and code are set, unlike in fail(), so the state, progress and
        // status text stay as they were.
        std::lock_guard<std::mutex> lock(mShared.mutex);
        mShared.status.errorText = error;
        mShared.status.errorCode = 1;
        return false;
    }
    // Stored only on success: a later call that fails keeps the path found earlier.
    mCliPath = cliPath;
    return true;
}

bool TorvexDll::program(const std::string& file, const std::string& passphrase, const std::string& port, bool wait)
{
    // The old run must be gone before restart(), or its thread could still write into the new
    // run's status. Without cancel() first, join() would wait for the old child to end by itself.
    cancel();
    join();
    {
        std::lock_guard<std::mutex> lock(mShared.mutex);
        mShared.status.restart();
    }
    if (!passableInOptionFile(passphrase))
    {
        fail(kPassphraseRefused);
        return false;
    }
    auto run = std::make_unique<CliRun>(mShared);
    // The path is empty until initialize() has succeeded, which is reported like a failed start.
    if (mCliPath.empty() || !run->start(mCliPath, file, passphrase, port))
    {
        fail(kLaunchFailed);
        return false;
    }
    mRun = std::move(run);
    if (!wait)
        return true;
    mRun->join();
    // Locked only after the join, because the run needs this mutex to record its outcome.
    std::lock_guard<std::mutex> lock(mShared.mutex);
    return mShared.status.state == kDone;
}

void TorvexDll::cancel()
{
    if (mRun)
        mRun->cancel();
}

void TorvexDll::join()
{
    if (!mRun)
        return;
    mRun->join();
    mRun.reset();
}

int TorvexDll::getStatus(RunStatus& status)
{
    std::lock_guard<std::mutex> lock(mShared.mutex);
    status = mShared.status;
    return status.errorCode;
}

int TorvexDll::errorCode()
{
    std::lock_guard<std::mutex> lock(mShared.mutex);
    return mShared.status.errorCode;
}

bool TorvexDll::getErrorString(int code, std::string& text)
{
    switch (code)
    {
    case 0:
        text = "No error.";
        return true;
    case 1:
    {
        std::lock_guard<std::mutex> lock(mShared.mutex);
        // restart() clears the code but not this text, so code 1 still gives the last failure's
        // message during a new run.
        text = mShared.status.errorText;
        return true;
    }
    case 2:
        text = "Unknown error.";
        return true;
    default:
        return false;
    }
}

void TorvexDll::fail(const std::string& message)
{
    std::lock_guard<std::mutex> lock(mShared.mutex);
    mShared.status.fail(message);
}

} // namespace capi
