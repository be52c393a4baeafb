#pragma once

#include "torvex/capi/CliRun.h"

#include <memory>
#include <string>

namespace capi
{

// The one object behind the library's C functions: where tvx-cli is, the current run and the status the host
// polls. initialize, program and close come from one host thread at a time; the status functions from any.
class TorvexDll
{
public:
    // Made on first use, destroyed at process exit (or when the library is unloaded).
    static TorvexDll& instance();

    TorvexDll() = default;
    // Ends a run still going and waits for it.
    ~TorvexDll();
    TorvexDll(const TorvexDll&) = delete;
    TorvexDll& operator=(const TorvexDll&) = delete;

    // Finds tvx-cli through tvx.config beside the library; on failure the error is set and false returned.
    bool initialize();
    // Ends the previous run, then starts a new one from the idle state; with `wait`, true only once it is done.
    bool program(const std::string& file, const std::string& passphrase, const std::string& port, bool wait);
    // Kills and reaps the run's child; the status keeps its last value.
    void cancel();
    // Waits for the run's I/O thread and lets the run go.
    void join();

    // The status in one step; returns the error code.
    int getStatus(RunStatus& status);
    int errorCode();
    // The texts of the codes 0, 1 and 2; false for any other.
    bool getErrorString(int code, std::string& text);

    // The directory of the file that holds this code (the library when it is linked into one).
    static std::string libraryDirectory();

private:
    void fail(const std::string& message);

    SharedStatus mShared;
    std::string mCliPath;
    std::unique_ptr<CliRun> mRun;
};

} // namespace capi
