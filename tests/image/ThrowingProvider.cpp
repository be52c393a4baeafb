// A provider whose log throws, to show that a Logging line never lets an exception escape.
#include "image/LoggingProvider.h"

#include <stdexcept>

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
    throw std::runtime_error("sink failed");
}
void LoggingProviderInst::logFromDll(SeverityLevel, std::string, std::string) {}
void LoggingProviderInst::flush() {}
void LoggingProviderInst::thisLog(SeverityLevel, std::string, std::string) {}
void LoggingProviderInst::thisFlush() {}
