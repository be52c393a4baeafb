// libKxSocketCan: CAN adapter type SocketCan on a Linux CAN network interface.
#include "kxcan/can/plugin/CanPluginHooks.h"
#include "kxcan/can/socket_can/SocketCanAdapter.h"

namespace can_plugin {

CanAdapter* createAdapter(const std::string& channelName)
{
    return new SocketCanAdapter(channelName, 115200);
}

bool getFirstChannelName(std::string& name)
{
    return SocketCanAdapter::getFirstChannelName(name);
}

bool getNextChannelName(std::string& name)
{
    return SocketCanAdapter::getNextChannelName(name);
}

} // namespace can_plugin
