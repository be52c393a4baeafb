// The engine library's exported entry points.
#include "image/LoggingProvider.h"
#include "torvex/impl/TorvexImpl.h"
#include "utils/Export.h"

#include <mutex>

namespace {

std::mutex logSinkMutex;
LogSink logSink;

} // namespace

// Forwards a record to the host's sink when one is installed. The engine's own records go to its logging
// facade instead, which keeps them out of the host's log.
void forwardEngineLog(LoggingProvider::SeverityLevel level, std::string text, std::string second)
{
    LogSink sink;
    {
        std::lock_guard<std::mutex> lock(logSinkMutex);
        sink = logSink;
    }
    if (sink)
        sink(level, text, second);
}

TVX_EXPORT Torvex* getInstance()
{
    // Made once, thread-safely; destroyed when the library is unloaded or the process exits.
    static TorvexImpl engine;
    return &engine;
}

TVX_EXPORT int getVersion()
{
    return 256;
}

TVX_EXPORT void setLogger(LogSink sink)
{
    std::lock_guard<std::mutex> lock(logSinkMutex);
    logSink = std::move(sink);
}
