#pragma once

#include <chrono>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>

// A debug log with time-stamped entries on standard output, standard error or a file that its owner opens.
// Each entry starts with a line end, so the previous entry is ended by the next one.
class LogFile
{
public:
    // "std::cout", "std::cerr", or a file path (entries are discarded until the owner opens the file).
    explicit LogFile(const std::string& target);
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    virtual ~LogFile();

    std::ostream& debugStream();
    // False while entries would be discarded (a file target its owner has not opened): callers on hot
    // paths skip formatting them.
    bool hasSink() const;
    std::string currentDateTime() const;

    std::string mSourceName;
    std::ofstream mFileStream;
    std::ostream* mDebugStream;
    std::ofstream* mOwnedFileStream = nullptr;
    std::string mFileName;
    std::chrono::system_clock::time_point mStartTime{};
};
