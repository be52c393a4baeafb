// libKxEmuSerial: a byte stream through a mailbox in target RAM, seen through a debug probe of this
// process; it lists no channels.
#include "kxserial/serial/emu_serial/EmuSerialAdapter.h"
#include "kxserial/serial/plugin/SerialPluginHooks.h"

namespace serial_plugin {

SerialAdapter* createAdapter(const std::string& channelName)
{
    return new EmuSerialAdapter(channelName, 0);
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
