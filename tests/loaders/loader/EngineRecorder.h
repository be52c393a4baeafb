/*
 * Turns engine callbacks into a list that a test can inspect or wait on. The function from
 * callback() adds the event's text and the calling thread's name to a report, appends it under the
 * mutex and wakes waiters. It holds a bare pointer to the recorder, which must therefore outlive
 * the engine's use of it.
 */
#pragma once

#include "loaders/loader/LoaderEngine.h"
#include "utils/ThreadName.h"

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

// Keeps every engine callback of a run, with the thread it came on.
class EngineRecorder
{
public:
    struct Report
    {
        double progress;
        int index;
        Loader::LoaderState state;
        std::string event;
        std::string thread;
    };

    LoaderEngine::EngineCallback callback()
    {
        return [this](double progress, int index, Loader::LoaderState state, boost::shared_ptr<LoaderEvent> event)
        {
            std::ostringstream text;
            text << event;
            std::lock_guard<std::mutex> lock(mMutex);
            mReports.push_back({progress, index, state, text.str(), currentThreadName()});
            mChanged.notify_all();
        };
    }

    std::vector<Report> reports() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mReports;
    }

    // Waits (generously) until a report from `index` in `state` has come.
    bool waitFor(int index, Loader::LoaderState state)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        // The search covers the whole list, so a report that came before the call counts at once.
        // False means that 60 seconds passed without a match.
        return mChanged.wait_for(lock, std::chrono::seconds(60),
                                 [&]
                                 {
                                     for (const auto& report : mReports)
                                         if (report.index == index && report.state == state)
                                             return true;
                                     return false;
                                 });
    }

private:
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<Report> mReports;
};
