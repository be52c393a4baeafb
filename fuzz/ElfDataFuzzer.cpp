// ELF files, loader-image notes nested inside them included. The first byte picks raw or swapped reading.
// An image that reads is written again and must read back with the same segments.
#include "image/ElfData.h"

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const bool raw = (data[0] & 1) != 0;
    std::istringstream in(std::string(reinterpret_cast<const char*>(data + 1), size - 1));

    ElfData reader;
    if (!reader.load(in, raw) || !reader.mProgData)
        return 0;

    // The queries walk the sections and symbols the file declared.
    std::vector<ElfData::ElfSymbol> symbols;
    reader.getSymbols("", false, symbols);
    ElfData::ElfSymbol symbol;
    uint32_t offset = 0;
    reader.getSymbolAt(0x100, symbol, offset);
    for (const auto& name : reader.getSectionNames())
    {
        std::vector<uint8_t> bytes;
        reader.getSectionData(name, bytes);
    }

    if (!reader.mProgData->consolidate())
        return 0;
    ElfData writer(*reader.mProgData);
    std::ostringstream out;
    if (!writer.save(out, raw))
        return 0;
    std::istringstream written(out.str());
    ElfData again;
    if (!again.load(written, raw) || !again.mProgData || !again.mProgData->consolidate())
        abort();
    if (again.mProgData->mSegments != reader.mProgData->mSegments)
        abort();
    return 0;
}
