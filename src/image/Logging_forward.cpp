// Plug-in-side provider: forwards each record unchanged to the host's sink.
#include "image/LogSinkForwarding.h"

#include <mutex>

// Passes records to a replaceable sink kept in one provider, which is built on first use.
// Installing a sink and copying it for a call take the same mutex, so threads may log while the
// sink is swapped.
struct LoggingProviderInst::Impl
{
    std::mutex mutex;
    LogSink sink;
};

LoggingProviderInst::LoggingProviderInst() : mImpl(std::make_unique<Impl>()) {}

LoggingProviderInst::~LoggingProviderInst() = default;

LoggingProviderInst& LoggingProviderInst::instance()
{
    // Lives as long as the plug-in's image: unloading the plug-in ends it.
    static LoggingProviderInst provider;
    return provider;
}

void LoggingProviderInst::log(SeverityLevel level, std::string text, std::string second)
{
    instance().thisLog(level, std::move(text), std::move(second));
}

void LoggingProviderInst::logFromDll(SeverityLevel level, std::string text, std::string second)
{
    instance().thisLog(level, std::move(text), std::move(second));
}

void LoggingProviderInst::flush()
{
    instance().thisFlush();
}

void LoggingProviderInst::thisLog(SeverityLevel level, std::string text, std::string second)
{
    // The copy is called after the lock is released, so a sink that logs again does not deadlock
    // on the mutex. A record that took its copy before a swap still reaches the old sink.
    LogSink sink;
    {
        std::lock_guard<std::mutex> lock(mImpl->mutex);
        sink = mImpl->sink;
    }
    // Calling an empty boost::function would throw.
    if (sink)
        sink(level, std::move(text), std::move(second));
}

void LoggingProviderInst::thisFlush() {}

void installLogSink(LogSink sink)
{
    auto& provider = LoggingProviderInst::instance();
    std::lock_guard<std::mutex> lock(provider.mImpl->mutex);
    provider.mImpl->sink = std::move(sink);
}
