/*
 * Writes stamped entries to one stream, picked by the constructor. debugStream() writes an entry's
 * prefix and returns the stream, to which the caller appends the text.
 */
#include "image/LogFile.h"

#include <boost/format.hpp>

#include <ctime>
#include <iostream>

LogFile::LogFile(const std::string& target) : mDebugStream(&mFileStream)
{
    if (target == "std::cout")
        mDebugStream = &std::cout;
    else if (target == "std::cerr")
        mDebugStream = &std::cerr;
    else
        mFileName = target;
}

LogFile::~LogFile()
{
    try
    {
        mFileStream.close();
    }
    catch (...)
    {
    }
}

std::string LogFile::currentDateTime() const
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local); // several LogFiles stamp on different threads
    char buffer[80];
    std::strftime(buffer, sizeof(buffer), "%Y-%m-%d.%X", &local);
    // mStartTime defaults to the clock's epoch, so the figure counts from there until it is set.
    // 1500000 ns prints as 1.50.
    const double elapsedMs =
        double(std::chrono::duration_cast<std::chrono::nanoseconds>(now - mStartTime).count()) / 1000000.0;
    return std::string(buffer) + " (" + (boost::format("%1$.2f") % elapsedMs).str() + ")";
}

bool LogFile::hasSink() const
{
    return mDebugStream != &mFileStream || mFileStream.is_open();
}

// The flush after the line end pushes out the previous entry; the new one may stay buffered until
// the next call or the close.
std::ostream& LogFile::debugStream()
{
    *mDebugStream << "\n" << std::flush;
    *mDebugStream << currentDateTime();
    if (mSourceName.empty())
        *mDebugStream << ": ";
    else
        *mDebugStream << " (" << mSourceName << "): ";
    return *mDebugStream;
}
