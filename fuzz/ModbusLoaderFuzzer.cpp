// What the Modbus loader reads from outside: reply PDUs from the device (unwrapped and classified as the
// exchange does) and its job parameters from packages.
#include "loaders/loader/modbus_loader/ModbusLoader.h"
#include "loaders/loader/modbus_loader/ModbusXblPdu.h"
#include "loaders/loader/xbl_protocol/XblProtocol.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::vector<unsigned char> rest(data + 1, data + size);
    static const char* const kNames[] = {"settings", "global", "chip", "runmode"};
    if (data[0] % 5 == 4)
    {
        auto unit = NetDataUnit::getSharedInstance(NetDataUnit::Indication, 0, 1);
        unit->setData(rest);
        const std::vector<unsigned char> bytes = modbus_xbl::replyBytes(*unit);
        const std::vector<std::uint16_t> words = modbus_xbl::replyWords(*unit);
        if (words.size() != (bytes.size() + 1) / 2 || bytes.size() > rest.size() + 1)
            std::abort();
        xbl::classifyReply(words);
        return 0;
    }
    auto* loader = new ModbusLoader();
    loader->setParameter(kNames[data[0] % 5], std::string(rest.begin(), rest.end()));
    loader->getMessage();
    loader->destroy();
    return 0;
}
