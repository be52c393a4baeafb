/*
 * Lets a test run code that puts its files under TMPDIR and then ask whether any were left behind.
 */
#pragma once

#include "../../hex/HexTestSupport.h"

#include <boost/filesystem/operations.hpp>

#include <cstdlib>
#include <string>

// TMPDIR pointed at a fresh directory for the object's life.
class PrivateTmpdir
{
public:
    PrivateTmpdir()
    {
        const char* previous = std::getenv("TMPDIR");
        // Kept apart from the value, so that a variable that was set but empty comes back empty
        // and one that was unset is unset again.
        mHadPrevious = previous != nullptr;
        if (previous)
            mPrevious = previous;
        setenv("TMPDIR", mDirectory.path().c_str(), 1);
    }
    ~PrivateTmpdir()
    {
        if (mHadPrevious)
            setenv("TMPDIR", mPrevious.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
    const boost::filesystem::path& path() const { return mDirectory.path(); }
    bool empty() const { return boost::filesystem::is_empty(mDirectory.path()); }

private:
    hextest::TemporaryDirectory mDirectory;
    bool mHadPrevious = false;
    std::string mPrevious;
};
