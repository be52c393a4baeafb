// The host's logging provider for the loader loading tests: it counts what reaches it, to show that a
// plug-in's records never do.
#include "CountingHostProvider.h"

#include <atomic>

namespace {
std::atomic<int> gHostRecords{0};
}

int hostLogRecords()
{
    return gHostRecords;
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
void LoggingProviderInst::log(SeverityLevel, std::string, std::string)
{
    ++gHostRecords;
}
void LoggingProviderInst::logFromDll(SeverityLevel, std::string, std::string) {}
void LoggingProviderInst::flush() {}
void LoggingProviderInst::thisLog(SeverityLevel, std::string, std::string)
{
    ++gHostRecords;
}
void LoggingProviderInst::thisFlush() {}
