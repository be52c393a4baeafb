// The four entry points of a CAN adapter plug-in. Compiled into each CAN plug-in, so that every plug-in
// keeps its own log sink. No entry lets an exception out to the host.
#include "comm/adapters/CanAdapterWrapper.h"
#include "image/LogSinkForwarding.h"
#include "image/LoggingProvider.h"
#include "kxcan/can/plugin/CanPluginHooks.h"
#include "kxcan/can/plugin/FailedCanAdapter.h"
#include "utils/Export.h"

#include <exception>
#include <type_traits>

namespace {

CanAdapter* failedAdapter(const std::string& reason) noexcept
{
    try
    {
        LoggingProviderInst::log(LoggingProvider::Error, reason, "");
        return new FailedCanAdapter(reason);
    }
    catch (...)
    {
        return nullptr; // the host stands in its own null adapter
    }
}

} // namespace

TVX_EXPORT CanAdapter* createCanAdapterInstance(std::string channel)
{
    try
    {
        return can_plugin::createAdapter(channel);
    }
    catch (const std::exception& error)
    {
        return failedAdapter(std::string("Unable to create the CAN adapter: ") + error.what());
    }
    catch (...)
    {
        return failedAdapter("Unable to create the CAN adapter.");
    }
}

TVX_EXPORT int getFirstChannelName(std::string& name)
{
    try
    {
        return can_plugin::getFirstChannelName(name) ? 1 : 0;
    }
    catch (...)
    {
        return 0;
    }
}

TVX_EXPORT int getNextChannelName(std::string& name)
{
    try
    {
        return can_plugin::getNextChannelName(name) ? 1 : 0;
    }
    catch (...)
    {
        return 0;
    }
}

TVX_EXPORT void setLogger(LogSink sink)
{
    try
    {
        installLogSink(std::move(sink));
    }
    catch (...)
    {
        // Left with the sink it had: nothing of the host's can be reported here.
    }
}

// The host binds these by name and calls them through its own pointer types.
static_assert(std::is_same_v<decltype(&createCanAdapterInstance), CanAdapterWrapper::CreateCanAdapterInstance>);
static_assert(std::is_same_v<decltype(&getFirstChannelName), CanAdapterWrapper::GetChannelName>);
static_assert(std::is_same_v<decltype(&getNextChannelName), CanAdapterWrapper::GetChannelName>);
static_assert(std::is_same_v<decltype(&setLogger), CanAdapterWrapper::SetLogger>);
