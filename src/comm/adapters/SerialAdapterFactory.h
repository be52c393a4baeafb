#pragma once

#include "comm/adapters/SerialAdapter.h"
#include "comm/adapters/SerialAdapterWrapper.h"

#include <boost/shared_ptr.hpp>

#include <map>
#include <string>

// The process-wide access to serial adapter plug-ins: loads the plug-in of a type ("libKx" + module name +
// ".so") once it loads completely, and makes adapters for channels. A plug-in that fails to load is tried
// again at the next request. Adapters are released through the plug-in that made them. No lock: used from
// the thread that sets up a job.
class SerialAdapterFactory
{
public:
    static SerialAdapterFactory* instance();

    // A new, unopened adapter of the type for the channel; a NullSerialAdapter when the type's plug-in
    // cannot be loaded. Never empty.
    static boost::shared_ptr<SerialAdapter> getInstance(SerialAdapter::SerialAdapterType type, std::string channelName);
    boost::shared_ptr<SerialAdapter> thisGetInstance(SerialAdapter::SerialAdapterType type, std::string channelName);

    // Relay the plug-in's listing of channel names; false (name untouched) when it cannot be loaded.
    static bool getFirstChannelName(SerialAdapter::SerialAdapterType type, std::string& name);
    static bool getNextChannelName(SerialAdapter::SerialAdapterType type, std::string& name);
    bool thisGetFirstChannelName(SerialAdapter::SerialAdapterType type, std::string& name);
    bool thisGetNextChannelName(SerialAdapter::SerialAdapterType type, std::string& name);

    // The deleter of every adapter handed out: calls its destroy().
    static void destroySerialAdapterInstance(SerialAdapter* adapter);

    // The loaded wrapper of the type, loading it first; empty when it cannot be loaded.
    boost::shared_ptr<SerialAdapterWrapper> getWrapper(SerialAdapter::SerialAdapterType type);

    // "libKx" + module name + ".so", or "" for a type without a plug-in.
    static std::string dllName(SerialAdapter::SerialAdapterType type);

private:
    SerialAdapterFactory() = default;

    std::map<int, boost::shared_ptr<SerialAdapterWrapper>> mWrappers;
};
