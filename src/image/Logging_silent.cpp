// Host-side provider: programs keep the facade in place but write nothing through it.
#include "image/LoggingProvider.h"

struct LoggingProviderInst::Impl
{
};

LoggingProviderInst::LoggingProviderInst() : mImpl(std::make_unique<Impl>()) {}

LoggingProviderInst::~LoggingProviderInst() = default;

LoggingProviderInst& LoggingProviderInst::instance()
{
    // Never destroyed: records may still arrive from other threads during static destruction.
    static LoggingProviderInst* provider = new LoggingProviderInst();
    return *provider;
}

void LoggingProviderInst::log(SeverityLevel, std::string, std::string)
{
    instance();
}

void LoggingProviderInst::logFromDll(SeverityLevel, std::string, std::string) {}

void LoggingProviderInst::flush()
{
    instance();
}

void LoggingProviderInst::thisLog(SeverityLevel, std::string, std::string) {}

void LoggingProviderInst::thisFlush() {}
