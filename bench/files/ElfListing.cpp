// ELF executable to a flat binary image plus a symbol listing ("address size name" per line): the
// counterpart of `objcopy -O binary in.elf out.bin` and `nm in.elf`.
#include "DriverFiles.h"

#include "image/ElfData.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 4)
        return driverFailure(argv[0], "usage: bench_elf_listing <in.elf> <out.bin> <out.sym>");
    ElfData elf;
    if (!elf.load(boost::filesystem::path(argv[1])))
        return driverFailure(argv[0], elf.mLastError);
    const std::vector<uint8_t> bytes = elf.mProgData->getAsSingleBinaryBlock(0);
    if (!writeDriverOutput(argv[2], reinterpret_cast<const char*>(bytes.data()), bytes.size()))
        return 1;

    std::vector<ElfData::ElfSymbol> symbols;
    elf.getSymbols("", false, symbols);
    std::string listing;
    listing.reserve(symbols.size() * 40);
    char line[32];
    for (const ElfData::ElfSymbol& symbol : symbols)
    {
        std::snprintf(line, sizeof line, "%08x %08x %c ", symbol.address, symbol.size,
                      symbol.isFunction ? 'T' : 'D');
        listing += line;
        listing += symbol.name;
        listing += '\n';
    }
    return writeDriverOutput(argv[3], listing.data(), listing.size()) ? 0 : 1;
}
