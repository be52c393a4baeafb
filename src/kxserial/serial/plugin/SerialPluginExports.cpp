// The five entry points of a serial adapter plug-in and its log sink. Compiled into each serial plug-in,
// so that every plug-in keeps its own handler and listing cursor.
#include "comm/adapters/SerialAdapterWrapper.h"
#include "image/LogSinkForwarding.h"
#include "kxserial/serial/plugin/ChannelListing.h"
#include "kxserial/serial/plugin/SerialPluginHooks.h"
#include "utils/Export.h"

#include <mutex>
#include <type_traits>

namespace {

// The host's sink; empty until setLogger. Locked because adapters' I/O threads log while a host may
// still be replacing it.
std::mutex gLogHandlerMutex;
LogSink gLogHandler;

ChannelListing gChannelListing;

} // namespace

void KxDllLog(LoggingProvider::SeverityLevel level, const std::string& source, const std::string& text)
{
    LogSink handler;
    {
        std::lock_guard<std::mutex> lock(gLogHandlerMutex);
        handler = gLogHandler;
    }
    if (handler)
        handler(level, source, text);
}

TVX_EXPORT SerialAdapter* createSerialAdapterInstance(std::string channelName)
{
    return serial_plugin::createAdapter(channelName);
}

TVX_EXPORT bool getFirstChannelName(std::string& name)
{
    return gChannelListing.first(name, &serial_plugin::listChannels);
}

TVX_EXPORT bool getNextChannelName(std::string& name)
{
    return gChannelListing.next(name);
}

TVX_EXPORT int getVersion()
{
    return serial_plugin::interfaceVersion();
}

TVX_EXPORT void setLogger(LogSink sink)
{
    {
        std::lock_guard<std::mutex> lock(gLogHandlerMutex);
        gLogHandler = std::move(sink);
    }
    installLogSink(&KxDllLog);
}

// The host binds these by name and calls them through its own pointer types.
static_assert(std::is_same_v<decltype(&createSerialAdapterInstance),
                             SerialAdapterWrapper::CreateSerialAdapterInstance>);
static_assert(std::is_same_v<decltype(&getFirstChannelName), SerialAdapterWrapper::GetChannelName>);
static_assert(std::is_same_v<decltype(&getNextChannelName), SerialAdapterWrapper::GetChannelName>);
static_assert(std::is_same_v<decltype(&setLogger), SerialAdapterWrapper::SetLogger>);
