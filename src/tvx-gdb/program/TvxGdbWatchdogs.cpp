/*
 * Watches for Ctrl-C, a lost parent and the time limit on threads of their own, and lets all three
 * meet in GdbClient::requestInterrupt, so that the main thread can wind down by itself. Two
 * process-wide atomics hold what that request cannot tell: whether Ctrl-C was seen before and
 * whether the time limit was the cause.
 */
#include "tvx-gdb/program/TvxGdbWatchdogs.h"

#include "tvx-gdb/GdbClient.h"
#include "tvx-gdb/launcher/UnsignedText.h"
#include "tvx-gdb/program/TvxGdbReport.h"
#include "utils/InterruptWaiter.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <unistd.h>

namespace tvxgdb
{

namespace
{

constexpr auto kParentPoll = std::chrono::milliseconds(200);
constexpr auto kParentGrace = std::chrono::milliseconds(5000);
constexpr unsigned long long kLargestProcessId = 2147483647;

std::atomic<bool> gCtrlCSeen{false};
std::atomic<bool> gTimedOut{false};

void onInterrupt()
{
    // exchange sets the flag and returns its earlier value in one step, so only the first call
    // gets past this line.
    if (gCtrlCSeen.exchange(true))
        ::_exit(kInterrupted);
    GdbClient::requestInterrupt();
}

} // namespace

void watchInterrupts()
{
    startInterruptWaiter(onInterrupt);
}

void watchParentFromEnvironment()
{
    const char* text = std::getenv("TORVEX_PARENT_PID");
    if (!text)
        return;
    unsigned long long parent = 0;
    const bool valid = parseUnsignedText(text, kLargestProcessId, parent);
    ::unsetenv("TORVEX_PARENT_PID");
    if (!valid)
        return;
    std::thread(
        [parent]
        {
            while (static_cast<unsigned long long>(::getppid()) == parent)
                std::this_thread::sleep_for(kParentPoll);
            GdbClient::requestInterrupt();
            std::this_thread::sleep_for(kParentGrace);
            std::_Exit(kInterrupted);
        })
        .detach();
}

TimeoutWatchdog::TimeoutWatchdog(int timeoutMs)
{
    if (timeoutMs <= 0)
        return;
    mThread = std::thread(
        [this, timeoutMs]
        {
            std::unique_lock<std::mutex> lock(mMutex);
            if (mWake.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return mStopped; }))
                return;
            // A request already raised by Ctrl-C or the parent watch keeps its cause. The flag is
            // set before the request, so whoever sees this request also finds timedOut() true.
            if (!GdbClient::isInterruptRequested())
            {
                gTimedOut.exchange(true);
                GdbClient::requestInterrupt();
            }
        });
}

TimeoutWatchdog::~TimeoutWatchdog()
{
    stop();
}

void TimeoutWatchdog::stop()
{
    {
        // The flag changes under the mutex so that the waiting thread cannot miss the wake-up
        // between testing it and going to sleep. The joinable test lets the destructor call stop()
        // again after an early stop.
        std::lock_guard<std::mutex> lock(mMutex);
        mStopped = true;
    }
    mWake.notify_all();
    if (mThread.joinable())
        mThread.join();
}

bool timedOut()
{
    return gTimedOut.load();
}

} // namespace tvxgdb
