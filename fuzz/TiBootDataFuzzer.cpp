// TI boot-table text, fed in two pieces so that the parsing state carried between calls is exercised.
#include "image/TiBootData.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t split = text.empty() ? 0 : data[0] % (text.size() + 1);

    TiBootData reader(true, 2);
    if (reader.processData(text.substr(0, split)))
        reader.processData(text.substr(split));
    if (reader.mProgData)
        reader.mProgData->consolidate();
    return 0;
}
