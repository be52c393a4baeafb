#pragma once

#include "torvex/cli/AuthoringCommands.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/program_options/variables_map.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class Torvex;

namespace cli {

// The command object of tvx-cli: starts the engine, runs one command and keeps its outcome (a message and
// an exit status). A load run also uses the object's own event loop, which handles the engine's feedback
// one record at a time on a waiter thread, and a cancel watcher thread that turns Ctrl-C into the engine
// call that fits the phase of the run.
class TorvexCommandLineInterface
{
public:
    TorvexCommandLineInterface();
    ~TorvexCommandLineInterface();
    TorvexCommandLineInterface(const TorvexCommandLineInterface&) = delete;
    TorvexCommandLineInterface& operator=(const TorvexCommandLineInterface&) = delete;

    // Enables and activates the engine, runs the command named by the "command" option and disables the
    // engine again. False leaves the reason in message() and the exit status in status().
    bool execute(Torvex& engine, const boost::program_options::variables_map& options);

    const std::string& message() const { return mMessage; }
    int32_t status() const { return mStatus; }

    // The SIGINT action; async-signal-safe (touches only atomics, or ends the process).
    void onInterrupt();

    bool runLoad(Torvex& engine, const boost::program_options::variables_map& options);
    bool runGet(Torvex& engine, const boost::program_options::variables_map& options);
    bool runSet(Torvex& engine, const boost::program_options::variables_map& options);
    bool runExtract(Torvex& engine, const boost::program_options::variables_map& options);
    bool runPayload(Torvex& engine, const boost::program_options::variables_map& options);

private:
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    bool dispatch(const std::string& command, Torvex& engine, const boost::program_options::variables_map& options);
    bool fail(std::string message, int32_t status);

    // Engine threads call onFeedback; it queues the text for handleFeedback on the waiter thread.
    void onFeedback(const std::string& feedback, bool printProgress);
    void handleFeedback(const std::string& feedback, bool printProgress);
    void watchCancel(Torvex& engine);
    void cancelRunningAction(Torvex& engine);
    int32_t stopWatcher();
    // Ends the wait of a load run; true when this call ended it.
    bool releaseWorkGuard();
    bool holdsWorkGuard();

    std::string mMessage;
    int32_t mStatus = 1;
    boost::asio::io_context mIoContext;
    // Tested from the engine's threads, released on the waiter thread: guarded by its own lock.
    std::mutex mGuardMutex;
    std::unique_ptr<WorkGuard> mWorkGuard;
    static_assert(std::atomic<int32_t>::is_always_lock_free, "the signal handler needs lock-free atomics");
    std::atomic<int32_t> mCancelCount{0};
    std::atomic<int32_t> mPhase{0};
    std::atomic<bool> mWatcherStop{false};
    // Wakes the watcher's pause when it is told to stop, so that the end of a run does not wait it out.
    std::mutex mWatcherMutex;
    std::condition_variable mWatcherWake;
    std::thread mWatcher;
    bool mSucceeded = false;
    bool mFinalFeedbackSeen = false;
    bool mLinkFailure = false;

    // Shared by dared, dared-kp and dared-cp.
    RazCommandState mRazState;
    AuthoringStateRecord mMkkeysState;
    AuthoringStateRecord mMkkpcertState;
};

} // namespace cli
