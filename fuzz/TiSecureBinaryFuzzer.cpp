// TI secure binaries in hostile bytes: loading, the section report and decryption. Lengths the file names
// (certificate, image size, random string) must be checked before anything is read or allocated from them.
#include "security/TiSecureBinaryData.h"

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 1 << 20)
        return 0;
    // The salt dump of a derived key goes to standard output; the harness keeps it quiet.
    std::cout.setstate(std::ios::failbit);
    const uint8_t control = data[0];
    const TiSecureBinaryData::Bytes bytes(data + 1, data + size);
    const uint32_t certificateAddress = 0x0FFFF000;
    const uint32_t loadAddress = 0x20000000;
    const TiSecureBinaryData::SecretBytes key(32, 0x42);
    try
    {
        TiSecureBinaryData reader((control & 4) == 0, (control & 8) != 0 ? 2 : 1);
        const bool loaded = reader.load(bytes, (control & 1) != 0 ? &certificateAddress : nullptr,
            (control & 2) != 0 ? &loadAddress : nullptr);
        if (!loaded && reader.lastError.empty())
            abort();
        if (loaded && reader.imageData.size() > bytes.size())
            abort();
        if (reader.getImageData(key).size() > bytes.size())
            abort();
        if (reader.decryptBinary(bytes, key).size() > bytes.size())
            abort();
        std::ostringstream report;
        reader.analyze(bytes, report);
    }
    catch (...)
    {
        abort(); // no operation may let an exception out
    }
    return 0;
}
