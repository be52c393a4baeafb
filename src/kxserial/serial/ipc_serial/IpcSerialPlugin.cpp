// libKxIpcSerial: a shared-memory channel to another process as a serial port; it lists no channels.
#include "kxserial/serial/ipc_serial/IpcSerialAdapter.h"
#include "kxserial/serial/plugin/SerialPluginHooks.h"

namespace serial_plugin {

SerialAdapter* createAdapter(const std::string& channelName)
{
    return new IpcSerialAdapter(channelName, 0);
}

int interfaceVersion()
{
    return 16;
}

bool listChannels(std::vector<std::string>&)
{
    return false;
}

} // namespace serial_plugin
