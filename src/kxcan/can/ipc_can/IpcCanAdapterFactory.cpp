// libKxIpcCan: CAN adapter type IpcCan, a two-node CAN bus between two processes over shared memory.
#include "kxcan/can/ipc_can/IpcCanAdapter.h"
#include "kxcan/can/plugin/CanPluginHooks.h"

namespace can_plugin {

CanAdapter* createAdapter(const std::string& channelName)
{
    return new IpcCanAdapter(channelName);
}

bool getFirstChannelName(std::string& name)
{
    return IpcCanAdapter::getFirstChannelName(name);
}

bool getNextChannelName(std::string& name)
{
    return IpcCanAdapter::getNextChannelName(name);
}

} // namespace can_plugin
