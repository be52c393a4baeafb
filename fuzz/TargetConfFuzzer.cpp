// Lua target configuration texts in the embedded reader, under the reader's memory and instruction limits
// and the sandbox of LuaSandbox.h (here a text reaching `os` or `io` is only refused: the text is Lua of
// its own). Texts are capped at 4 KiB.
#include "LuaSandbox.h"

#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096)
        return 0;
    auto reader = fuzzlua::sandboxedReader();
    reader->addDefinitions(std::string(reinterpret_cast<const char*>(data), size));

    std::vector<std::string> names;
    if (reader->getChipDefList(names))
        for (const auto& name : names)
        {
            std::string json;
            reader->getChipDef(name, json);
        }
    names.clear();
    if (reader->getTargetDefList(names))
        for (const auto& name : names)
        {
            bool littleEndian = false;
            bool lauIsByte = false;
            reader->getTargetArch(name, littleEndian, lauIsByte);
        }
    return 0;
}
