#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

// What ends a tvx-gdb run from outside its main thread: Ctrl-C, a parent that went away and --timeout. Each
// raises the GDB client's process-wide stop request, which every long operation and the script hook poll.
namespace tvxgdb
{

// Takes Ctrl-C on a thread of its own (InterruptWaiter.h): the first raises the stop request, any later one
// ends the process at once with 130, without a document. Besides the reasons of the waiter, a handler on
// the main thread would wait while a script computes in a loop under a sanitizer, which defers handlers
// until the thread makes a system call.
void watchInterrupts();

// Reads TORVEX_PARENT_PID and removes it from the environment (so no child inherits it). For a valid id
// (decimal or 0x hexadecimal, at most 2147483647) a detached thread compares it with the parent's id every
// 200 ms; once they differ it raises the stop request and, 5 s later, ends the process with 130.
void watchParentFromEnvironment();

// Raises the stop request when `timeoutMs` (above 0) pass before the object is destroyed; the destructor
// wakes and joins its thread.
class TimeoutWatchdog
{
public:
    explicit TimeoutWatchdog(int timeoutMs);
    ~TimeoutWatchdog();
    TimeoutWatchdog(const TimeoutWatchdog&) = delete;
    TimeoutWatchdog& operator=(const TimeoutWatchdog&) = delete;

    // Ends the watch early; harmless when none runs.
    void stop();

private:
    std::mutex mMutex;
    std::condition_variable mWake;
    bool mStopped = false;
    std::thread mThread;
};

// Whether --timeout expired; set once, never cleared.
bool timedOut();

} // namespace tvxgdb
