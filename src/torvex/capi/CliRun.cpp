/*
 * Runs the command-line loader as a child process and turns its output into a shared status.
 * start() launches the child, queues a read on each pipe and an exit poll, then gives the loop to
 * one thread. The run is concluded only when both pipes have ended and the child has been reaped,
 * in whatever order that happens. The shared mutex guards the status and the cancel flag, the
 * process mutex the pid and its reaping. cancel() kills the child, and join() then waits for the
 * thread.
 */
#include "torvex/capi/CliRun.h"

#include "utils/ChildStart.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/format.hpp>
#include <boost/process/args.hpp>
#include <boost/process/child.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/io.hpp>
#include <cerrno>
#include <exception>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>

namespace capi
{

namespace asio = boost::asio;
namespace bp = boost::process;

namespace
{

// The end of a run that no progress line ended: a clean exit is done, anything else failed with the child's
// last words, or its exit status or signal when it said nothing.
void endByExit(RunStatus& status, int waitStatus, const std::string& lastError, const std::string& lastPlainLine)
{
    if (WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0)
    {
        status.state = kDone;
        status.text = "Done";
        return;
    }
    // The most specific explanation wins: error text, then the last plain output line, then the
    // signal or exit status.
    if (!lastError.empty())
        status.fail(lastError);
    else if (!lastPlainLine.empty())
        status.fail(lastPlainLine);
    else if (WIFSIGNALED(waitStatus))
        status.fail((boost::format("tvx-cli was ended by signal %1%.") % WTERMSIG(waitStatus)).str());
    else
        status.fail((boost::format("tvx-cli exited with status %1%.") % WEXITSTATUS(waitStatus)).str());
}

} // namespace

CliRun::CliRun(SharedStatus& shared) : mShared(shared), mExitPoll(mLoop) {}

CliRun::~CliRun()
{
    cancel();
    join();
    // Needed although cancel() posts the same work: a loop that has already run out of work never
    // executes it.
    closePipes();
}

std::vector<std::string> CliRun::loadArguments(const std::string& file, const std::string& port,
                                               const std::string& passphraseFile)
{
    // Only the path of the passphrase file is passed, because command lines can be read by other
    // processes.
    std::vector<std::string> arguments{"load", "--port=" + port};
    if (!passphraseFile.empty())
        arguments.push_back("--config-file=" + passphraseFile);
    arguments.push_back("--print-progress");
    arguments.push_back(file);
    return arguments;
}

bool CliRun::start(const std::string& cliPath, const std::string& file, const std::string& passphrase,
                   const std::string& port)
{
    if (!passphrase.empty() && !mPassphraseFile.create(passphrase))
        return false;
    const std::vector<std::string> arguments = loadArguments(file, port, mPassphraseFile.path());
    try
    {
        mOut.emplace(mLoop);
        mErr.emplace(mLoop);
    }
    catch (const std::exception&)
    {
        closePipes();
        mPassphraseFile.remove();
        return false;
    }
    // Keeps other programs started by the host from inheriting the pipes. A write end held open
    // elsewhere would delay the end of file that the run waits for.
    subprocess::closeOnExec(*mOut);
    subprocess::closeOnExec(*mErr);

    std::error_code launchError;
    std::optional<bp::child> child;
    try
    {
        const subprocess::SigpipeBlock sigpipeBlock;
        subprocess::ChildSetup setup;
        // The child gets the mask from before the block; otherwise it would start with SIGPIPE
        // blocked.
        setup.mask = sigpipeBlock.previousMask();
        child.emplace(setup, bp::exe = cliPath, bp::args = arguments, bp::std_out > *mOut, bp::std_err > *mErr,
                      subprocess::ReapFailedChild(), launchError);
    }
    catch (const std::exception&)
    {
        launchError = std::make_error_code(std::errc::io_error);
    }
    if (launchError || !child || !child->valid() || child->id() <= 0)
    {
        closePipes();
        mPassphraseFile.remove();
        return false;
    }
    // Reaped here, by the exit poll or by cancel().
    child->detach();
    {
        std::lock_guard<std::mutex> lock(mProcessMutex);
        mPid = child->id();
        mReaped = false;
    }

    // Queued before the thread starts, because run() returns at once when the loop has no work.
    readErrors();
    readOutput();
    pollExit(subprocess::kFirstExitPoll);

    // Made with every signal blocked, so that none of the host's handlers ever runs on it.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    bool started = true;
    try
    {
        mThread = std::thread(
            [this]
            {
                // A handler that throws (out of memory) loses its own work only; the run goes on.
                for (;;)
                {
                    try
                    {
                        // Returns normally once no work is left. After an exception run() may be
                        // called again without a restart.
                        mLoop.run();
                        return;
                    }
                    catch (const std::exception&)
                    {
                    }
                }
            });
    }
    catch (const std::exception&)
    {
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!started)
    {
        // Kills and reaps the child. The close that cancel() posts has no thread to run it, so the
        // pipes are closed here.
        cancel();
        closePipes();
    }
    return started;
}

void CliRun::readOutput()
{
    mOut->async_read_some(asio::buffer(mOutBuffer),
                          [this](const boost::system::error_code& error, std::size_t count)
                          {
                              // Data and an error can arrive together, so the bytes are used
                              // before the error is looked at.
                              if (count > 0)
                              {
                                  std::lock_guard<std::mutex> lock(mShared.mutex);
                                  // Checked under the mutex that cancel() takes to set it, so no
                                  // progress is written after a cancellation.
                                  if (!mCancelled)
                                      mProgress.feed(mOutBuffer.data(), count, mShared.status);
                              }
                              if (error)
                              {
                                  mProgress.finish();
                                  mOutClosed = true;
                                  finishIfEnded();
                                  return;
                              }
                              readOutput();
                          });
}

// Drained even when the text is not needed, since a child facing a full pipe would block.
void CliRun::readErrors()
{
    mErr->async_read_some(asio::buffer(mErrBuffer),
                          [this](const boost::system::error_code& error, std::size_t count)
                          {
                              mLastError.feed(mErrBuffer.data(), count);
                              if (error)
                              {
                                  mLastError.finish();
                                  mErrClosed = true;
                                  finishIfEnded();
                                  return;
                              }
                              readErrors();
                          });
}

void CliRun::pollExit(std::chrono::milliseconds interval)
{
    mExitPoll.expires_after(interval);
    mExitPoll.async_wait(
        [this, interval](const boost::system::error_code& error)
        {
            // The wait was cancelled, by the end of the run or by cancel(), so polling stops.
            if (error)
                return;
            if (reapIfEnded())
            {
                finishIfEnded();
                return;
            }
            // The pause doubles up to the limit: 10 ms would be followed by 20 and then 40.
            pollExit(std::min(interval * 2, subprocess::kLongestExitPoll));
        });
}

bool CliRun::reapIfEnded()
{
    // Held across the wait and the flag, so cancel() cannot signal a pid that was just reaped and
    // may belong to another process.
    std::lock_guard<std::mutex> lock(mProcessMutex);
    if (mReaped)
        return true;
    int status = 0;
    const pid_t answer = subprocess::waitInterrupted(mPid, status, WNOHANG);
    if (answer == mPid)
        mWaitStatus = status;
    else if (answer == -1 && errno == ECHILD)
        mWaitStatus = 0; // reaped by the system for a host that ignores SIGCHLD: its status is lost
    else
        return false;
    mReaped = true;
    mPassphraseFile.remove();
    return true;
}

void CliRun::finishIfEnded()
{
    // Each of the three events calls this, and only the last gets through. The child can exit
    // before its final output has been read.
    if (mFinished || !mOutClosed || !mErrClosed)
        return;
    int waitStatus = 0;
    {
        // The status is copied out so that the two mutexes are never held together.
        std::lock_guard<std::mutex> lock(mProcessMutex);
        if (!mReaped)
            return;
        waitStatus = mWaitStatus;
    }
    mFinished = true;
    // Without this a pending poll would keep run() from returning.
    mExitPoll.cancel();
    std::lock_guard<std::mutex> lock(mShared.mutex);
    if (!mCancelled && !mProgress.ended())
        endByExit(mShared.status, waitStatus, mLastError.text(), mProgress.lastPlainLine());
}

void CliRun::cancel()
{
    {
        // Set before the kill, so the death by SIGKILL is not reported as a failed run.
        std::lock_guard<std::mutex> lock(mShared.mutex);
        mCancelled = true;
    }
    {
        std::lock_guard<std::mutex> lock(mProcessMutex);
        // Makes a second call, such as the destructor's after an explicit cancel, skip the kill.
        if (!mReaped)
        {
            ::kill(mPid, SIGKILL);
            int status = 0;
            subprocess::waitInterrupted(mPid, status, 0);
            mReaped = true;
        }
        mPassphraseFile.remove();
    }
    // The pipes belong to the I/O thread while it runs.
    asio::post(mLoop,
               [this]
               {
                   closePipes();
                   mExitPoll.cancel();
               });
}

void CliRun::join()
{
    // A thread cannot join itself, so a call from the loop's own thread returns without waiting.
    if (mThread.joinable() && mThread.get_id() != std::this_thread::get_id())
        mThread.join();
}

void CliRun::closePipes()
{
    // The overload with an error code does not throw, which matters because the destructor calls
    // this.
    boost::system::error_code ignored;
    for (auto* pipe : {&mOut, &mErr})
        if (*pipe)
            (*pipe)->close(ignored);
}

} // namespace capi
