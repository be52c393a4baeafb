#pragma once

// The process's threads by id, for tests that check which threads a component starts and leaves behind.
// Tests compare sets taken before and after, not counts: a thread joined earlier (by an earlier test, or by
// this one) stays listed in /proc/self/task for a moment after its join returns, until the kernel has
// finished its exit, so a count taken then is one too high.

#include <dirent.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

inline std::set<std::string> threadIds()
{
    std::set<std::string> ids;
    if (DIR* tasks = ::opendir("/proc/self/task"))
    {
        while (const dirent* entry = ::readdir(tasks))
            if (entry->d_name[0] != '.')
                ids.insert(entry->d_name);
        ::closedir(tasks);
    }
    return ids;
}

// The threads listed now that were not listed in `before`.
inline std::set<std::string> threadsSince(const std::set<std::string>& before)
{
    std::set<std::string> added;
    for (const std::string& id : threadIds())
        if (!before.contains(id))
            added.insert(id);
    return added;
}

// Waits, up to a generous limit, until every thread listed now and not in `before` has left.
inline bool waitUntilNoThreadSince(const std::set<std::string>& before,
                                   std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!threadsSince(before).empty())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}
