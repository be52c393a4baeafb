// libKxVirtualSerial: a serial line shared by the adapters of one process; it lists no channels.
#include "kxserial/serial/plugin/SerialPluginHooks.h"
#include "kxserial/serial/virtual_serial/VirtualSerialAdapter.h"

namespace serial_plugin {

SerialAdapter* createAdapter(const std::string& channelName)
{
    return new VirtualSerialAdapter(channelName, 0);
}

int interfaceVersion()
{
    return 0;
}

bool listChannels(std::vector<std::string>&)
{
    return false;
}

} // namespace serial_plugin
