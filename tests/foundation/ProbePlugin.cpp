// A minimal plug-in: the exported entry points of a real one, and a way to make it log.
#include "image/LogSinkForwarding.h"
#include "image/Logging.h"
#include "utils/Export.h"

TVX_EXPORT const char* getVersion()
{
    return PROBE_NAME;
}

TVX_EXPORT void setLogger(LogSink sink)
{
    installLogSink(std::move(sink));
}

TVX_EXPORT void probeLog(const char* text)
{
    Logging() << PROBE_NAME << ": " << text;
}
