// libKxBoostSerial: the host's serial devices, listed from "/dev/serial/by-id".
#include "comm/adapters/SerialPortEnumerator.h"
#include "kxserial/serial/boost_serial/BoostSerialAdapter.h"
#include "kxserial/serial/plugin/SerialPluginHooks.h"

namespace serial_plugin {

SerialAdapter* createAdapter(const std::string& channelName)
{
    // The channel starts at 9600 baud until setBaudRate or setParameters picks another rate. The
    // adapter is a bare heap object that the caller receives and nothing here keeps.
    return new BoostSerialAdapter(channelName, 9600);
}

int interfaceVersion()
{
    return 256;
}

bool listChannels(std::vector<std::string>& names)
{
    return SerialPortEnumerator::enumeratePorts(names);
}

} // namespace serial_plugin
