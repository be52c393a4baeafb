/*
 * Gives the adapter tests their common tools: an adapter made by the factory for a device path,
 * its error text, steady-clock timing, polling for a state that another thread brings about, and a
 * temporary directory of symbolic links. A test can open an adapter on a link's path and later
 * point the link elsewhere, so the device behind the name changes while the adapter keeps its
 * path.
 */
#pragma once

#include "PtyDevice.h"

#include "comm/adapters/SerialAdapterFactory.h"

#include <boost/filesystem.hpp>
#include <boost/shared_ptr.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace boost_serial_test {

namespace fs = boost::filesystem;
using Clock = std::chrono::steady_clock;

inline boost::shared_ptr<SerialAdapter> makeAdapter(const std::string& path)
{
    return SerialAdapterFactory::getInstance(SerialAdapter::BoostSerial, path);
}

// Asks with code 0 and drops the extra value, so tests can compare the text alone.
inline std::string errorText(SerialAdapter& adapter)
{
    std::string text;
    int extra = -1;
    adapter.getErrorDescription(0, text, &extra);
    return text;
}

inline std::string toString(const std::vector<char>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

inline long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Polls `condition` every 5 ms for up to 10 s.
template <typename Condition>
bool eventually(Condition condition)
{
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (!condition())
    {
        // The deadline is looked at only after the condition has failed, so the condition runs at
        // least once.
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A scratch directory for symbolic links that stand for a device's stable name.
class LinkDirectory
{
public:
    // Each % becomes a random hexadecimal digit, which keeps test runs at the same time out of
    // each other's directory.
    LinkDirectory() : mRoot(fs::temp_directory_path() / fs::unique_path("tvx-boost-serial-%%%%%%%%"))
    {
        fs::create_directories(mRoot);
    }
    ~LinkDirectory()
    {
        // The overload with an error code reports failure without throwing, as a destructor must.
        boost::system::error_code ignored;
        fs::remove_all(mRoot, ignored);
    }
    std::string path(const std::string& name) const { return (mRoot / name).string(); }
    // Points `name` at `target`, replacing an older link in one step.
    void link(const std::string& name, const std::string& target) const
    {
        // Creating a link fails when the name exists, so the new one is made beside it and renamed
        // over it; an opener finds the old target or the new one, never a gap.
        const auto temporary = mRoot / (name + ".new");
        fs::create_symlink(target, temporary);
        fs::rename(temporary, mRoot / name);
    }

private:
    fs::path mRoot;
};

} // namespace boost_serial_test
