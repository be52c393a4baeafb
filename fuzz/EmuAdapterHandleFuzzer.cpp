// Emulator adapter handle texts ("0x" and lower-case hexadecimal digits). What parses formats back to the
// same text, and nothing parsed is ever dereferenced here.
#include "emu/EmuAdapterHandle.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const EmuAdapterHandle* holder = nullptr;
    std::string error;
    if (!parseEmuAdapterHandle(text, holder, error))
    {
        if (holder || error.empty())
            abort();
        return 0;
    }
    if (!holder || formatEmuAdapterHandle(holder) != text)
        abort();
    return 0;
}
