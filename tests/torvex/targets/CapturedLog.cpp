// A host-side provider that keeps every record's text in memory, for tests of what gets logged.
#include "CapturedLog.h"

#include "image/LoggingProvider.h"

#include <mutex>

namespace {

// Guards gRecords: log() appends to it and the two free functions read and clear it, each holding
// the lock for its whole body.
std::mutex gMutex;
std::vector<std::string> gRecords;

} // namespace

std::vector<std::string> capturedLogRecords()
{
    // The copy is made under the lock, so a caller's iterators stay valid while further records
    // arrive.
    std::lock_guard<std::mutex> lock(gMutex);
    return gRecords;
}

void clearCapturedLogRecords()
{
    std::lock_guard<std::mutex> lock(gMutex);
    gRecords.clear();
}

struct LoggingProviderInst::Impl
{
};

LoggingProviderInst::LoggingProviderInst() = default;
LoggingProviderInst::~LoggingProviderInst() = default;

LoggingProviderInst& LoggingProviderInst::instance()
{
    // Created on the first call and not deleted, so its destructor does not run at exit.
    static LoggingProviderInst* provider = new LoggingProviderInst();
    return *provider;
}

// Severity and the last argument are dropped. Texts stay in call order, which lets a test look at
// the record following an error.
void LoggingProviderInst::log(SeverityLevel, std::string text, std::string)
{
    std::lock_guard<std::mutex> lock(gMutex);
    gRecords.push_back(std::move(text));
}

// Text passed to these other entry points leaves no record.
void LoggingProviderInst::logFromDll(SeverityLevel, std::string, std::string) {}
void LoggingProviderInst::flush() {}
void LoggingProviderInst::thisLog(SeverityLevel, std::string, std::string) {}
void LoggingProviderInst::thisFlush() {}
