// libKxSocketSerial: a TCP stream as a serial port; it lists no channels.
#include "kxserial/serial/plugin/SerialPluginHooks.h"
#include "kxserial/serial/socket_serial/SocketSerialAdapter.h"

namespace serial_plugin {

SerialAdapter* createAdapter(const std::string& channelName)
{
    return new SocketSerialAdapter(channelName, 0);
}

int interfaceVersion()
{
    return 256;
}

bool listChannels(std::vector<std::string>&)
{
    return false;
}

} // namespace serial_plugin
