#pragma once

#include "torvex/capi/PassphraseFile.h"
#include "torvex/capi/ProgressLineReader.h"
#include "torvex/capi/RunStatus.h"

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/process/async_pipe.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace capi
{

// The status the host reads and the mutex that guards it, shared by the library's object and its runs.
struct SharedStatus
{
    std::mutex mutex;
    RunStatus status;
};

// One run of tvx-cli's load command: the child with its standard output and standard error on pipes, the
// option file that carries its passphrase, and an I/O thread that reads both pipes and polls for the child's
// exit (a SIGCHLD handler would be process-wide in the host). The run ends when the child's output has
// closed and the child is reaped; unless a progress line ended it, its exit status then decides. A cancelled
// run leaves the status as it was.
class CliRun
{
public:
    static constexpr std::size_t kReadSize = 4096;

    explicit CliRun(SharedStatus& shared);
    // Cancels and joins.
    ~CliRun();
    CliRun(const CliRun&) = delete;
    CliRun& operator=(const CliRun&) = delete;

    // The arguments of a load of `file` through `port`, with the passphrase's option file when there is one.
    static std::vector<std::string> loadArguments(const std::string& file, const std::string& port,
                                                  const std::string& passphraseFile);

    // Starts the child and the I/O thread; false, with nothing left running, when any of it fails.
    bool start(const std::string& cliPath, const std::string& file, const std::string& passphrase,
               const std::string& port);
    // Kills and reaps a child still running and stops the reads; the status changes no more.
    void cancel();
    // Waits for the I/O thread, which ends with the run.
    void join();

private:
    void readOutput();
    void readErrors();
    void pollExit(std::chrono::milliseconds interval);
    // Reaps the child without waiting when it has ended; true once it is reaped.
    bool reapIfEnded();
    void finishIfEnded();
    void closePipes();

    SharedStatus& mShared;
    // Guarded by the shared mutex.
    bool mCancelled = false;

    boost::asio::io_context mLoop;
    std::optional<boost::process::async_pipe> mOut;
    std::optional<boost::process::async_pipe> mErr;
    std::array<char, kReadSize> mOutBuffer{};
    std::array<char, kReadSize> mErrBuffer{};
    boost::asio::steady_timer mExitPoll;
    std::thread mThread;

    // Touched by the I/O thread only.
    ProgressLineReader mProgress;
    LastLine mLastError;
    bool mOutClosed = false;
    bool mErrClosed = false;
    bool mFinished = false;

    // The child: the I/O thread reaps it when it ends, cancel() when it kills it.
    std::mutex mProcessMutex;
    pid_t mPid = -1;
    bool mReaped = true;
    int mWaitStatus = 0;
    PassphraseFile mPassphraseFile;
};

} // namespace capi
