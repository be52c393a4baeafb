#pragma once

#include "comm/adapters/CanAdapter.h"
#include "comm/adapters/CanAdapterWrapper.h"

#include <boost/shared_ptr.hpp>

#include <map>
#include <string>

// The process-wide access to CAN adapter plug-ins: loads each type's plug-in ("libKx" + name + ".so") once,
// at its first request, and makes adapters for channel texts. A type whose plug-in fails keeps its failed
// wrapper and gives NullCanAdapters from then on. Adapters are released through the plug-in that made
// them. No lock: used from the thread that sets up a job.
class CanAdapterFactory
{
public:
    static CanAdapterFactory* instance();

    // A new, unopened adapter of the type for the channel, or a NullCanAdapter. Never empty.
    static boost::shared_ptr<CanAdapter> getInstance(CanAdapter::CanAdapterType type, std::string channel);
    boost::shared_ptr<CanAdapter> thisGetInstance(CanAdapter::CanAdapterType type, std::string channel);

    // Relay the plug-in's listing of channel names; 0 (name untouched) when it cannot be loaded.
    static int getFirstChannelName(CanAdapter::CanAdapterType type, std::string& name);
    static int getNextChannelName(CanAdapter::CanAdapterType type, std::string& name);
    int thisGetFirstChannelName(CanAdapter::CanAdapterType type, std::string& name);
    int thisGetNextChannelName(CanAdapter::CanAdapterType type, std::string& name);

    // The deleter of every adapter handed out: calls its destroy().
    static void destroyCanAdapterInstance(CanAdapter* adapter);

    // The type's wrapper, made and loaded at the first request; loaded or not, it stays.
    boost::shared_ptr<CanAdapterWrapper> getWrapper(CanAdapter::CanAdapterType type);

    // "libKx" + plug-in name + ".so", or "" for a type without a plug-in.
    static std::string dllName(CanAdapter::CanAdapterType type);

private:
    CanAdapterFactory() = default;

    std::map<int, boost::shared_ptr<CanAdapterWrapper>> mWrappers;
};
