// The load command: open the package, check the port, prepare and run "program", and wait for the
// engine's final feedback record, which the engine sends for every performed action.
#include "torvex/cli/OptionValues.h"
#include "torvex/cli/PortNames.h"
#include "torvex/cli/ToolOutput.h"
#include "torvex/cli/TorvexCommandLineInterface.h"
#include "torvex/host/ProgressLines.h"
#include "torvex/impl/Torvex.h"

#include <boost/asio/post.hpp>
#include <boost/format.hpp>

#include <csignal>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <vector>

namespace cli {

namespace po = boost::program_options;

namespace {

// Decides what a Ctrl-C does: in Idle it ends the process at once, in Preparing the watcher calls
// stopAction, and in Running it posts a cancel to the io context.
enum Phase : int32_t
{
    Idle = 0,
    Preparing = 1,
    Running = 2,
};

// The shell's convention for a process ended by SIGINT: 128 plus signal number 2.
constexpr int kInterruptedStatus = 130;
// The longest the watcher waits between two looks at the cancel counter, so a Ctrl-C is acted on
// after about a tenth of a second.
constexpr auto kWatchPeriod = std::chrono::milliseconds(100);

// The tool's own helper threads leave Ctrl-C to the others: the watcher only sleeps and polls, and a
// handler deferred on such a thread (as sanitizers defer them) would never run.
void blockInterruptOnThisThread()
{
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
}

int32_t statusOfPreparation(int32_t actionStatus)
{
    switch (actionStatus)
    {
    case 1:
        return 5;
    case 2:
        return 6;
    case 3:
        return 2;
    default:
        return 1;
    }
}

} // namespace

bool TorvexCommandLineInterface::runLoad(Torvex& engine, const po::variables_map& options)
{
    if (!options.count("in"))
        return fail("Please specify binary file.", 2);
    const std::string in = optionText(options, "in");
    if (lowerExtension(in) != ".raz")
        return fail("Invalid raz file name.", 2);

    const int32_t opened = engine.openFile(in, optionText(options, "passphrase"));
    if (opened != 0)
        return fail(engine.getResultText(opened), opened == -2 ? 2 : 1);

    std::map<std::string, std::vector<std::string>> configurations;
    const int32_t listed = engine.getConfigurations(configurations);
    if (listed != 0)
        return fail(engine.getResultText(listed), 1);
    // An engine that reports success with nothing in it gives no configuration to select.
    if (configurations.empty() || configurations.begin()->second.empty())
        return fail("No configurations exist.", 1);
    // The map is sorted by key, so this is the lowest key and the first entry of its list; further
    // configurations in the package are not used.
    const auto& first = *configurations.begin();
    const int32_t selected = engine.setComInterface(first.first, first.second.front());
    if (selected != 0)
        return fail(engine.getResultText(selected), 1);

    if (!options.count("port"))
        return fail("Please specify --port.", 2);
    const std::string port = optionText(options, "port");
    int32_t kind = 0;
    // The port is checked against the package only if the engine can tell the interface kind,
    // where 1 is JTAG and 0 is serial. Otherwise the port is passed on unchecked.
    if (engine.getInterfaceType(kind) == 0)
    {
        if (kind == 1 && !isDebugProbe(port))
            return fail((boost::format("The raz file is for a JTAG target, but '%1%' is not a debug probe; name one "
                                       "such as xds110, xds110-2w or xds2xx.") % port).str(),
                2);
        if (kind == 0 && isDebugProbe(port))
            return fail((boost::format("The raz file is for a serial target, but '%1%' is a debug probe; name the "
                                       "serial port the target is connected to.") % port).str(),
                2);
    }
    engine.setPort(port);

    const bool printProgress = options.count("print-progress") && options["print-progress"].as<bool>();
    // These members outlive a run, so they are reset before the watcher starts; a stop flag left
    // over from an earlier run would end its loop at once. Until the phase is Preparing, a Ctrl-C
    // exits the process immediately.
    mCancelCount = 0;
    mSucceeded = false;
    mFinalFeedbackSeen = false;
    mLinkFailure = false;
    mWatcherStop = false;
    mPhase = Preparing;
    // Assigning to a std::thread that is still joinable terminates the program.
    if (mWatcher.joinable())
        mWatcher.detach();
    try
    {
        mWatcher = std::thread([this, &engine] {
            blockInterruptOnThisThread();
            watchCancel(engine);
        });
    }
    catch (...)
    {
        // No watcher exists to act on the counter now, so the phase goes back to Idle, where a
        // Ctrl-C exits directly.
        mPhase = Idle;
        throw;
    }

    // Whatever leaves this run, the watcher ends with it.
    struct WatcherStop
    {
        TorvexCommandLineInterface& self;
        ~WatcherStop() { self.stopWatcher(); }
    } watcherStop{*this};

    std::string preparePort = port;
    const int32_t prepared = engine.prepareAction("program", preparePort);
    if (prepared != 0)
    {
        stopWatcher();
        // A preparation that fails after a Ctrl-C is reported as cancelled, whatever code the
        // engine returned.
        if (mCancelCount > 0)
            return fail("Cancelled by user.", kInterruptedStatus);
        return fail(engine.getResultText(prepared), statusOfPreparation(engine.getActionStatus()));
    }

    {
        // The guard keeps run() from returning while its queue is empty. It must exist before
        // performAction, since onFeedback drops whatever arrives without it.
        std::lock_guard<std::mutex> lock(mGuardMutex);
        mWorkGuard = std::make_unique<WorkGuard>(mIoContext.get_executor());
    }
    mPhase = Running;
    // Once run() has returned for lack of work, the context stays stopped; without a restart a
    // second load would return from run() at once.
    mIoContext.restart();

    const int32_t performed =
        engine.performAction([this, printProgress](const std::string& feedback) { onFeedback(feedback, printProgress); });
    if (performed != 0)
    {
        releaseWorkGuard();
        stopWatcher();
        return fail(engine.getResultText(performed), 1);
    }

    // One thread runs all posted handlers, feedback and cancel alike, so they do not overlap.
    // run() returns when the guard is gone and the queue is drained, and after the join their
    // results can be read here.
    std::thread waiter([this] {
        blockInterruptOnThisThread();
        mIoContext.run();
    });
    waiter.join();
    stopWatcher();

    // A Ctrl-C that came too late to prevent a successful final record does not turn the load into
    // a failure.
    if (mCancelCount > 0 && !mSucceeded)
        return fail("Cancelled by user.", kInterruptedStatus);
    if (mMessage.empty())
        return true;
    mStatus = mLinkFailure ? 5 : 6;
    return false;
}

bool TorvexCommandLineInterface::holdsWorkGuard()
{
    std::lock_guard<std::mutex> lock(mGuardMutex);
    return mWorkGuard != nullptr;
}

// The guard is taken out under the lock and destroyed after it. Only the call that found a guard
// returns true, so a repeated release does nothing.
bool TorvexCommandLineInterface::releaseWorkGuard()
{
    std::unique_ptr<WorkGuard> guard;
    {
        std::lock_guard<std::mutex> lock(mGuardMutex);
        guard.swap(mWorkGuard);
    }
    return guard != nullptr;
}

void TorvexCommandLineInterface::onFeedback(const std::string& feedback, bool printProgress)
{
    // Feedback that comes after the wait ended is dropped.
    std::lock_guard<std::mutex> lock(mGuardMutex);
    if (!mWorkGuard)
        return;
    // The text is copied because the handler runs later on the waiter thread, when the caller's
    // string may be gone.
    boost::asio::post(mIoContext, [this, copy = feedback, printProgress] {
        // A record that cannot be handled (out of memory) is dropped; the waiter thread stays up.
        try
        {
            handleFeedback(copy, printProgress);
        }
        catch (const std::exception&)
        {
        }
    });
}

void TorvexCommandLineInterface::handleFeedback(const std::string& feedback, bool printProgress)
{
    // Records queued before the wait ended but handled after it change nothing.
    if (!holdsWorkGuard())
        return;
    for (const host::FeedbackElement& element : host::readFeedbackElements(feedback))
    {
        if (printProgress)
            toolOutput() << host::formatProgressLine(element) << std::flush;
        // The final element settles the result and ends the wait; elements after it in the same
        // record are ignored.
        if (element.isFinal())
        {
            mMessage = element.error;
            mLinkFailure = element.link;
            mFinalFeedbackSeen = true;
            mSucceeded = element.error.empty();
            releaseWorkGuard();
            return;
        }
    }
}

void TorvexCommandLineInterface::watchCancel(Torvex& engine)
{
    // Each flag limits its call to one per run. A Ctrl-C during preparation that does not make it
    // fail is still counted when the phase becomes Running, so the action is then cancelled as
    // well.
    bool stopped = false;
    bool cancelPosted = false;
    while (!mWatcherStop)
    {
        if (mCancelCount > 0)
        {
            const int32_t phase = mPhase;
            if (phase == Preparing && !stopped)
            {
                stopped = true;
                engine.stopAction();
            }
            else if (phase == Running && !cancelPosted)
            {
                cancelPosted = true;
                boost::asio::post(mIoContext, [this, &engine] { cancelRunningAction(engine); });
            }
        }
        // A Ctrl-C only raises a counter (a signal handler can do no more), so it is polled; a stop wakes it.
        std::unique_lock<std::mutex> lock(mWatcherMutex);
        mWatcherWake.wait_for(lock, kWatchPeriod, [this] { return mWatcherStop.load(); });
    }
}

void TorvexCommandLineInterface::cancelRunningAction(Torvex& engine)
{
    engine.cancelAction();
    // Ends the wait even if the engine sends no final record after the cancel.
    releaseWorkGuard();
}

// Can be called repeatedly: after the first join the thread is no longer joinable. The flag is set
// under the mutex so that the wake-up cannot fall between the watcher's test and its wait, and the
// id test keeps the watcher from joining itself.
int32_t TorvexCommandLineInterface::stopWatcher()
{
    {
        std::lock_guard<std::mutex> lock(mWatcherMutex);
        mWatcherStop = true;
    }
    mWatcherWake.notify_all();
    if (mWatcher.joinable() && mWatcher.get_id() != std::this_thread::get_id())
        mWatcher.join();
    return mPhase.exchange(Idle);
}

void TorvexCommandLineInterface::onInterrupt()
{
    // The first Ctrl-C of a run is left to the watcher. A second one, or one outside a run, leaves
    // through _exit, which may be called from a signal handler and runs no destructors.
    const int32_t count = ++mCancelCount;
    if (count == 1 && mPhase != Idle)
        return;
    _exit(kInterruptedStatus);
}

} // namespace cli
