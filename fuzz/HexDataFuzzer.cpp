// Intel hex text. The first byte picks byte order and unit size; the rest is the text. What reads and
// consolidates must come back equal through the writer.
#include "image/HexData.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const bool littleEndian = (data[0] & 1) != 0;
    const int lauInBytes = (data[0] & 2) != 0 ? 2 : 1;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    HexData reader(littleEndian, lauInBytes);
    if (!reader.processData(text) || !reader.mProgData->consolidate())
        return 0;

    HexData again(littleEndian, lauInBytes);
    if (!again.processData(HexData::encode(*reader.mProgData)) || !again.mProgData->consolidate())
        abort();
    if (again.mProgData->mSegments != reader.mProgData->mSegments)
        abort();
    return 0;
}
