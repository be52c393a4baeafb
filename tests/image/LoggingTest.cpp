/*
 * Checks two logging facilities: the host's Logging and LoggingProviderInst, which discard what
 * they get, and LogFile, which stamps entries and sends them to a stream chosen by name. The names
 * std::cerr and std::cout select the standard streams; any other name is only remembered as a path
 * until an owner supplies an open stream. The output tests capture the standard streams around the
 * calls and compare what arrived.
 */
#include "image/LogFile.h"
#include "image/Logging.h"
#include "image/LoggingProvider.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>
#include <vector>

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

TEST(HostLogging, WritesNothing)
{
    CaptureStdout();
    CaptureStderr();
    LoggingProviderInst::log(LoggingProvider::SeverityLevel(0), "text", "");
    LoggingProviderInst::logFromDll(LoggingProvider::SeverityLevel(0), "text", "second");
    LoggingProviderInst::flush();
    Logging() << "a line " << 42;
    // A line that is created and destroyed without any text must stay silent too.
    Logging();
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(GetCapturedStderr(), "");
}

TEST(HostLogging, OneInstanceAcrossThreads)
{
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread writes its own element and the vector never
    // reallocates under them. The elements are read only after all joins.
    std::vector<const LoggingProviderInst*> seen(8);
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] {
            seen[i] = &LoggingProviderInst::instance();
            Logging() << "thread " << i;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(std::set<const LoggingProviderInst*>(seen.begin(), seen.end()).size(), 1u);
    // The main thread must see the same object as the workers.
    EXPECT_EQ(seen.front(), &LoggingProviderInst::instance());
}

TEST(HostLogging, LineCollectsStreamFormattedValues)
{
    Logging line;
    line << "Loaded adapter DLL: " << std::string("libKxX.so") << ' ' << 7 << ' ' << 1.5;
    // The text can be read while the line still exists, with default stream formatting: 1.5 gets
    // no padding.
    EXPECT_EQ(line.text(), "Loaded adapter DLL: libKxX.so 7 1.5");
}

TEST(LogFile, StandardErrorEntriesAreStamped)
{
    LogFile log("std::cerr");
    CaptureStderr();
    log.debugStream() << "first";
    // The name is read for each entry, so setting it between two calls changes only the second
    // stamp.
    log.mSourceName = "RA1";
    log.debugStream() << "second";
    const std::string out = GetCapturedStderr();
    // Every entry starts with a newline and has none at its end. Matching the whole output
    // therefore also proves that nothing else was written.
    const std::regex entry(R"(\n\d{4}-\d{2}-\d{2}\.\d{2}:\d{2}:\d{2} \(\d+\.\d{2}\): first)"
                           R"(\n\d{4}-\d{2}-\d{2}\.\d{2}:\d{2}:\d{2} \(\d+\.\d{2}\) \(RA1\): second)");
    EXPECT_TRUE(std::regex_match(out, entry)) << out;
}

TEST(LogFile, StandardOutputTarget)
{
    LogFile log("std::cout");
    CaptureStdout();
    log.debugStream() << "x";
    EXPECT_NE(GetCapturedStdout().find(": x"), std::string::npos);
}

TEST(LogFile, PathTargetWritesNothingUntilOwnerOpens)
{
    // The process id keeps parallel runs apart, and a leftover from an earlier process with the
    // same id is removed first.
    const auto path = std::filesystem::temp_directory_path() / ("tvx-logfile-" + std::to_string(::getpid()));
    std::filesystem::remove(path);
    {
        LogFile log(path.string());
        EXPECT_EQ(log.mFileName, path.string());
        CaptureStdout();
        CaptureStderr();
        log.debugStream() << "discarded";
        EXPECT_EQ(GetCapturedStdout(), "");
        EXPECT_EQ(GetCapturedStderr(), "");
        EXPECT_FALSE(std::filesystem::exists(path));

        // What an owner does: open, point the log at it, restart the clock, and hand back when done.
        log.mOwnedFileStream = new std::ofstream(log.mFileName, std::ios::trunc);
        log.mDebugStream = log.mOwnedFileStream;
        log.mStartTime = std::chrono::system_clock::now();
        log.debugStream() << "kept";
        // The log is pointed back to its own stream before the owned one is deleted; in the other
        // order mDebugStream would dangle. Deleting the stream flushes and closes the file.
        log.mDebugStream = &log.mFileStream;
        delete log.mOwnedFileStream;
        log.mOwnedFileStream = nullptr;
        log.debugStream() << "discarded again";
    }
    std::ifstream in(path);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Exactly one entry may be in the file: the texts written before opening and after handing
    // back must both be missing.
    EXPECT_TRUE(std::regex_match(content, std::regex(R"(\n\S+ \(\d+\.\d{2}\): kept)"))) << content;
    std::filesystem::remove(path);
}

TEST(LogFile, ElapsedTimeCountsFromEpochUntilStarted)
{
    // The start time is left alone here, so elapsed time is the full clock value. With no source
    // name set, the closing parenthesis ends the stamp.
    LogFile log("std::cerr");
    const std::string stamp = log.currentDateTime();
    // Milliseconds since 1970: at least 13 digits before the point.
    EXPECT_TRUE(std::regex_search(stamp, std::regex(R"( \(\d{13,}\.\d{2}\)$)"))) << stamp;
}
