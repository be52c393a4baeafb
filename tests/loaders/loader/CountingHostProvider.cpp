// The host's logging provider for the loader tests: it keeps what reaches it, to show that a plug-in's
// records never do and what the engine logs.
#include "CountingHostProvider.h"

#include <mutex>

namespace
{
std::mutex gMutex;
std::vector<std::string> gLines;

void keep(std::string text)
{
    std::lock_guard<std::mutex> lock(gMutex);
    gLines.push_back(std::move(text));
}
} // namespace

int hostLogRecords()
{
    std::lock_guard<std::mutex> lock(gMutex);
    return int(gLines.size());
}

std::vector<std::string> hostLogLines()
{
    std::lock_guard<std::mutex> lock(gMutex);
    return gLines;
}

struct LoggingProviderInst::Impl
{
};
LoggingProviderInst::LoggingProviderInst() = default;
LoggingProviderInst::~LoggingProviderInst() = default;
LoggingProviderInst& LoggingProviderInst::instance()
{
    static LoggingProviderInst* provider = new LoggingProviderInst();
    return *provider;
}
void LoggingProviderInst::log(SeverityLevel, std::string text, std::string)
{
    keep(std::move(text));
}
void LoggingProviderInst::logFromDll(SeverityLevel, std::string, std::string) {}
void LoggingProviderInst::flush() {}
void LoggingProviderInst::thisLog(SeverityLevel, std::string text, std::string)
{
    keep(std::move(text));
}
void LoggingProviderInst::thisFlush() {}
